// The attribute list attribute (0x20) of a base record: which record holds each
// attribute of a file whose attributes do not fit its base record.
#pragma once

#include <cstdint>
#include <vector>

#include "Bytes"
#include "engine/ntfs/attribute.h"
#include "engine/ntfs/layout.h"

class IO;

// The fixed part of one attribute list entry.
struct AttrListEntry {
  std::uint32_t Type = 0;
  std::uint16_t Length = 0;
  std::uint8_t NameLength = 0;
  std::uint8_t NameOffset = 0;
  Vcn FirstVcn = 0;
  std::uint64_t Reference = 0;  // low 48 bits: record number
  std::uint16_t Id = 0;

  RecordNo Record() const { return ntfs::RecordOfReference(Reference); }
};

class AttrList {
 public:
  AttrList(IO* io, std::uint16_t sectors_per_cluster);

  // Copies the base record and removes its protection; false for an invalid record.
  bool Load(const void* record, std::uint32_t length);
  bool ContainsAttributeList() const;
  bool IsResident() const;
  // Parses on first use; 0 when the list cannot be parsed (logged) or is empty.
  std::int64_t GetEntryCount();
  const AttrListEntry* GetEntry(std::int64_t i) const;

 private:
  bool Parse();
  // The record's first attribute of type 0x20, or an empty view.
  Attribute ListAttribute() const;
  bool ReadNonResidentList(const Attribute& list, std::vector<std::byte>* out);
  bool AppendEntries(bytes::Span list);

  IO* m_Io;
  std::vector<std::byte> m_Record;
  std::uint16_t m_SectorsPerCluster;
  std::vector<AttrListEntry> m_Entries;
  bool m_Parsed = false;
};
