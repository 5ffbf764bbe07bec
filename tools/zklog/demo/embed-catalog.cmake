# SPDX-License-Identifier: Apache-2.0
# Compiles the demo's catalog into the tool as a C++ string: the demo
# writes it beside the log it makes. -DIN=<json> -DOUT=<header>
file(READ ${IN} _text)
file(WRITE ${OUT}.tmp "// Made from tools/zklog/demo/zklog-catalog.json at build time.\n"
                      "static const char kDemoCatalog[] = R\"zkcatalog(${_text})zkcatalog\";\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
