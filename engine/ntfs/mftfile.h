// One MFT file record in memory: validation, the update sequence protection, and the
// walk over its attributes, across extension records when the file has an attribute
// list.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Bytes"
#include "engine/ntfs/attribute.h"
#include "engine/ntfs/filerecord.h"
#include "engine/ntfs/layout.h"

class IO;
class MftRunList;

class MftFile {
 public:
  MftFile(IO* io, std::uint16_t sectors_per_cluster);
  // Attaches the bytes as record 0 without parsing an attribute list.
  MftFile(const void* bytes, std::uint32_t length, IO* io, std::uint16_t sectors_per_cluster);
  ~MftFile();
  MftFile(const MftFile&) = delete;
  MftFile& operator=(const MftFile&) = delete;

  // Copies the bytes, validates them, removes the protection and, when asked, loads
  // the attribute list. False without a message for bytes that are not a record.
  bool Attach(const void* bytes, std::uint32_t length, RecordNo number, bool parse_attribute_list);
  void Reset();

  RecordNo GetFileNumber() const { return m_FileNumber; }
  void SetFileNumber(RecordNo number);
  // During a walk: the record that holds the attribute just returned.
  RecordNo GetCurrentRecordNumber() const { return m_LoadedRecord; }
  bool IsValidRecord() const;
  void SetBaseOnly(bool base_only) { m_BaseOnly = base_only; }
  bool HasAttributeList() const { return m_HasAttributeList; }
  const std::vector<RecordNo>& FileNumbers() const { return m_FileNumberVtr; }

  // The owned (unprotected) bytes. Callers that edit a record in place write here.
  bytes::MutableSpan Bytes() { return m_Record; }
  bytes::Span Bytes() const { return m_Record; }
  std::uint32_t Length() const { return static_cast<std::uint32_t>(m_Record.size()); }

  // A protected copy for MftAccess::WriteRecord; `length` must be the record length.
  bool GetFixedUpCopy(void* destination, std::uint32_t length) const;
  // Deep copy into another, empty object (no MFT reader is copied).
  bool CopyTo(MftFile* other) const;
  // The $MFT run list of the reader that delivered the record: the extension walk
  // reads through it. Without one (bytes attached by hand) the walk builds its own.
  void ShareRunList(std::shared_ptr<MftRunList> runs) { m_Runs = std::move(runs); }

  // The attribute walk. Views point into the owned bytes (base walk) or into the
  // extension buffer (extension walk) and stay valid until the next step.
  Attribute FirstAttribute();
  Attribute NextAttribute();
  // True when the last walk ended on damage or on a record it could not read rather
  // than at the end of the file's attributes: attributes after that point may exist
  // and were not seen.
  bool WalkFailed() const { return m_WalkFailed; }
  int CountAttributes(std::uint32_t type);
  // The n-th (from 0) attribute of `type` in walk order.
  Attribute FindAttribute(std::uint32_t type, int n);

  bool LoadAttributeList();

 private:
  Attribute BaseWalkAt(std::uint32_t& cursor);
  Attribute WalkFailure();
  Attribute Damaged(std::uint32_t& cursor, std::uint32_t end);
  Attribute ExtensionFirst();
  Attribute ExtensionNext();
  bool LoadExtensionRecord(RecordNo number);
  bool WalksExtensions() const { return !m_BaseOnly && m_HasAttributeList; }

  std::vector<std::byte> m_Record;
  RecordNo m_FileNumber = 0;
  bool m_HasAttributeList = false;
  std::uint32_t m_Cursor = 0;
  std::size_t m_ExtensionIndex = 0;
  std::vector<std::byte> m_ExtensionBuffer;
  // The run list of $MFT the extension walk reads through.
  std::shared_ptr<MftRunList> m_Runs;
  bool m_InExtension = false;
  IO* m_Io = nullptr;
  std::uint16_t m_SectorsPerCluster = 0;
  std::vector<RecordNo> m_FileNumberVtr;
  RecordNo m_LoadedRecord = -1;
  bool m_BaseOnly = false;
  bool m_WalkFailed = false;
};
