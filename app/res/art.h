// The identifiers of the pictures the Win32 views add to the wizard's resources: the
// program's icon and the bitmaps of the pages.
#pragma once

#define IDI_APP 128
#define IDB_HEADER 200
#define IDB_NTFS_TO_FAT 201
#define IDB_FAT_TO_NTFS 202
#define IDB_WARNING 203
#define IDB_SIDE 204
