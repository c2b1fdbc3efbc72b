// The identifiers of the wizard's resources: dialog templates (which are also the page
// ids), controls, strings, icons, the help page, the system menu's command, timers and
// private window messages. Read by the C++ code and by windres, so only #define lines.
#pragma once

// Dialog templates. A page's id is the id of its template.
#define IDD_ABOUTBOX 100
#define IDD_LIST_NTFS_PARTITION 101
#define IDD_WIZARD 102
#define IDD_CONFIRM_CONVERSION 103
#define IDD_ANALYSE_PARTITION 134
#define IDD_ANALYSE_RESULT 135
#define IDD_WELCOME_USE 136
#define IDD_DECRYPT_AND_DECOMPRESS 137
#define IDD_EXECUTE_CONVERSION 138
#define IDD_CONVERSION_REPORT 145
#define IDD_HELP 147
#define IDD_LIST_FAT_PARTITION 148
#define IDD_CONFIRM_CNV_FAT_TO_NTFS 149
#define IDD_EXECUTE_CNV_TO_NTFS 150

// Icons of the analysis result list and its legend.
#define IDI_COMPRESSED_FILE 140
#define IDI_ENCRYPTED_FILE 141
#define IDI_LARGE_FILE 143

// The help page, an HTML resource.
#define IDR_HELP_HTML 150

// The system menu's "About" item.
#define IDM_ABOUTBOX 16

// Buttons every dialog knows.
#ifndef IDOK
#define IDOK 1
#endif
#ifndef IDCANCEL
#define IDCANCEL 2
#endif
#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif

// The frame (IDD_WIZARD). Cancel is IDCANCEL.
#define IDC_WIZ_NEXT 1000
#define IDC_WIZ_HEADER_PICTURE 1001
#define IDC_WIZ_HELP 1002
#define IDC_WIZ_BOTTOM_LINE 1003
#define IDC_WIZ_HEADER_LINE 1004
#define IDC_WIZ_BACK 1005

// The welcome page (IDD_WELCOME_USE).
#define IDC_WELCOME_TEXT 1001
#define IDC_RADIO_NTFS_TO_FAT32 1034
#define IDC_RADIO_FAT_TO_NTFS 1035

// The NTFS partition list page (IDD_LIST_NTFS_PARTITION). The list is created by the
// page's window, not by the template.
#define IDC_NTFS_LIST_HINT 1001
#define IDC_NTFS_PARTITION_LIST 8100

// The confirmation page (IDD_CONFIRM_CONVERSION).
#define IDC_CONFIRM_SUMMARY 1012
#define IDC_CONFIRM_START_TEXT 1013
#define IDC_CONFIRM_CHKDSK_NOTE 1023

// The analysis result page (IDD_ANALYSE_RESULT).
#define IDC_RESULT_TEXT 1004
#define IDC_RESULT_LIST 1006
#define IDC_RESULT_DECOMPRESS 1009
#define IDC_RESULT_DECRYPT 1010
#define IDC_RESULT_LARGE_HELP 1011
#define IDC_RESULT_IGNORE 1018

// The execution page (IDD_EXECUTE_CONVERSION).
#define IDC_EXEC_TEXT 1004
#define IDC_EXEC_SUMMARY 1014
#define IDC_EXEC_PROGRESS 1015
#define IDC_EXEC_STAGE_TEXT 1016
#define IDC_EXEC_PERCENT_TEXT 1017
#define IDC_EXEC_TIME_TEXT 1025
#define IDC_EXEC_SHUTDOWN 1026

// The report dialog (IDD_CONVERSION_REPORT); its button is IDOK.
#define IDC_REPORT_TEXT 1010

// The scan dialog (IDD_ANALYSE_PARTITION); its button is IDCANCEL.
#define IDC_SCAN_PROGRESS 1002
#define IDC_SCAN_TEXT 1004
#define IDC_SCAN_COUNT_TEXT 1005

// The decrypt and decompress dialog (IDD_DECRYPT_AND_DECOMPRESS); its button is IDCANCEL.
#define IDC_DD_PROGRESS 1002
#define IDC_DD_TEXT 1004
#define IDC_DD_FAILED_LIST 1010
#define IDC_DD_STATUS_TEXT 1011

// The help dialog (IDD_HELP): the HTML view over this static. Its button is IDOK.
#define IDC_HELP_HTML 1038

// The About box (IDD_ABOUTBOX): the name and version, a notice, a link. Its button
// is IDOK.
#define IDC_ABOUT_NAME 1040
#define IDC_ABOUT_NOTICE 1041
#define IDC_ABOUT_LINK 1042

// The execution page's elapsed-time timer, one tick a second.
#define IDT_EXEC_ELAPSED 12300

// Private window messages that end a worker thread's run in its dialog.
#define WM_SCAN_FINISHED 0x08D2
#define WM_DECRYPT_FINISHED 0x08D3

// Strings (the texts are in strings.inc).
#define IDS_ABOUTBOX 101
#define IDS_QUIT_QUESTION 102
#define IDS_NTFS_LIST_TITLE 103
#define IDS_NTFS_LIST_SUBTITLE 104
#define IDS_NTFS_LIST_NEXT_HINT 105
#define IDS_SCAN_RUNNING 106
#define IDS_RESULT_TITLE 107
#define IDS_RESULT_SUBTITLE 108
#define IDS_RESULT_TEXT 109
#define IDS_WELCOME_TITLE 110
#define IDS_WELCOME_SUBTITLE 111
#define IDS_WELCOME_TEXT 112
#define IDS_RESULT_WARNING 113
#define IDS_LARGE_FILES_HELP 114
#define IDS_DECRYPTING 115
#define IDS_DECOMPRESSING 116
#define IDS_DECRYPT_BY_HAND 117
#define IDS_HANDLE_FILES_FIRST 118
#define IDS_DECOMPRESS_BY_HAND 119
#define IDS_VOLUME_TOO_LARGE 120
#define IDS_CONFIRM_TITLE 121
#define IDS_CONFIRM_SUBTITLE 122
#define IDS_CONFIRM_START 123
#define IDS_SCAN_FAILED 124
#define IDS_CANCEL_QUESTION 125
#define IDS_IGNORE_QUESTION 126
#define IDS_DISK_FULL 128
#define IDS_FINISH_HINT 129
#define IDS_CONVERSION_SUCCEEDED 130
#define IDS_APP_NAME 132
#define IDS_CHKDSK_NOTE 134
#define IDS_CONVERT_QUESTION 135
#define IDS_NO_NTFS_PARTITION 137
#define IDS_SYSTEM_PARTITION_ONLY 138
#define IDS_ALREADY_RUNNING 141
#define IDS_NOT_ADMINISTRATOR 142
#define IDS_HIGH_DPI 145
#define IDS_PAGE_FILE_ON_VOLUME 146
#define IDS_VOLUME_IN_USE 147
#define IDS_DISMOUNT_FAILED 148
#define IDS_RESTART_NEEDED 149
#define IDS_RESTART_BY_HAND 150
#define IDS_FAT_LIST_TITLE 151
#define IDS_FAT_LIST_NEXT_HINT 152
#define IDS_FAT_LIST_SUBTITLE 153
#define IDS_CNV_CONFIRM_SUBTITLE 155
#define IDS_CNV_CANCELLED 156
#define IDS_CNV_RUNNING 157
#define IDS_CNV_RESTART_QUESTION 158
#define IDS_CNV_RESTART_BY_HAND 159
#define IDS_SHUTDOWN_AFTER 161
#define IDS_NO_FAT_PARTITION 162

// The FAT partition list page (IDD_LIST_FAT_PARTITION). The list is created by the
// page's window, not by the template.
#define IDC_FAT_LIST_HINT 1001
#define IDC_FAT_PARTITION_LIST 8100

// The confirmation page of the FAT-to-NTFS direction (IDD_CONFIRM_CNV_FAT_TO_NTFS).
#define IDC_CNV_CONFIRM_SUMMARY 1012
#define IDC_CNV_CONFIRM_START_TEXT 1013

// Its execution page (IDD_EXECUTE_CNV_TO_NTFS): the converter's output, the note
// that there is no progress to show, the status line.
#define IDC_CNV_NOTE 1004
#define IDC_CNV_OUTPUT 1014
#define IDC_CNV_STATUS 1016

// The private messages of the FAT-to-NTFS pages: a list loaded, the converter's output.
#define WM_FAT_LIST_LOADED 0x08E1
#define WM_CNV_OUTPUT 0x08E2

// The undo of a conversion cut short (IDD_UNDO_CONVERSION): what is undone and the
// time it takes; it has no button and ends with the undo.
#define IDD_UNDO_CONVERSION 160
#define IDC_UNDO_TEXT 1050
#define IDC_UNDO_TIME_TEXT 1051
#define IDT_UNDO_ELAPSED 12301
#define WM_UNDO_FINISHED 0x08D4
// The frame, once shown, looks for conversions cut short.
#define WM_UNDO_OFFER 0x08D5
#define IDS_UNDO_NO_PLACE 180
#define IDS_UNDO_NO_FOLDER 181
#define IDS_UNDO_ON_VOLUME 182
#define IDS_UNDO_NO_ROOM 183
#define IDS_UNDO_NO_NAME 184
#define IDS_UNDO_OFFER 185
#define IDS_UNDO_RUNNING 186
#define IDS_UNDO_DONE 187
#define IDS_UNDO_FAILED 188
