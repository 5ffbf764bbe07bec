// SPDX-License-Identifier: Apache-2.0
// Text encodings of the record's text fields and the width of text on a
// terminal, as the tool names them: the record library's (RecordText.h).
#ifndef ZKLOG_TOOLS_ENCODING_H
#define ZKLOG_TOOLS_ENCODING_H

#include "RecordText.h"

namespace zklog {

using zkrecord::DecodeText;
using zkrecord::DisplayWidth;
using zkrecord::EncodeText;
using zkrecord::FitWidth;
using zkrecord::SetTextEncoding;
using zkrecord::TextEncodingName;
using zkrecord::TextEncodingSet;

}  // namespace zklog

#endif  // ZKLOG_TOOLS_ENCODING_H
