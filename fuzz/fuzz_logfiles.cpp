// SPDX-License-Identifier: Apache-2.0
// Fuzz target: arbitrary contents for the two files of a log directory.
//
// Input: a 4-byte header, then the head file, then the data file.
//   byte 0-2  length of logconfig.config's contents (little-endian, 24 bits;
//             clamped to what follows); 0xFFFFFF: no head file at all
//   byte 3    bit 0: no ruzovuzera.log at all; bits 1-6: records to write;
//             bit 7: clear the log and write once more
//   then      the head file's bytes, then the data file's bytes (the rest)
// The library is initialised on the directory, writes records (the last
// with the flush flag), reads every record back with a second reader open,
// clears the log when the input asks (byte 3 bit 7), and is ended. No crash,
// leak or undefined behaviour is acceptable, whatever the files hold.
#include "FuzzCommon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zkfuzz::Setup();
  if (size < 4) return 0;
  uint32_t headLen = data[0] | (data[1] << 8) | (data[2] << 16);
  const uint8_t flags = data[3];
  data += 4;
  size -= 4;
  const bool noHead = headLen == 0xFFFFFFu;
  if (headLen > size) headLen = (uint32_t)size;
  zkfuzz::PutFile(zkfuzz::HeadPath(), data, noHead ? 0 : headLen, noHead);
  zkfuzz::PutFile(zkfuzz::DataPath(), data + (noHead ? 0 : headLen), size - (noHead ? 0 : headLen),
                  (flags & 1) != 0);

  if (ZKLogInitialize(zkfuzz::WorkDir().c_str()) != 0) return 0;
  const uint32_t records = (flags >> 1) & 0x3F;
  for (uint32_t i = 0; i < records; i++) {
    LogItem item = zkfuzz::Record(i, CZKTime::Make(2026, 1, 1, 0, 0, (int)(i % 60)));
    ZKLogWrite(nullptr, &item, i + 1 == records ? 1 : 0);
  }
  ZKLogFlush(nullptr);
  ZKLOGHANDLE a = nullptr, b = nullptr;
  if (ZKLogOpen(&a, nullptr) == 0) {
    ZKLogOpen(&b, nullptr);
    zkfuzz::Drain(a, 0, 64);
    if (b) {
      ZKLogSetup(b, nullptr, nullptr, 0x5555u);
      zkfuzz::Drain(b, 100, 16);
    }
  }
  if (flags & 0x80) {
    ZKLogClear(nullptr);
    LogItem item = zkfuzz::Record(99, CZKTime::Make(2026, 2, 1, 0, 0, 0));
    ZKLogWrite(nullptr, &item, 1);
    if (a) {
      ZKLogSetup(a, nullptr, nullptr, 0xFFFFFFFFu);
      zkfuzz::Drain(a, 0, 4);
    }
  }
  ZKLogInvalidate();
  if (a) ZKLogClose(a);
  if (b) ZKLogClose(b);
  return 0;
}
