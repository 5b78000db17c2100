// The CLIP byte-pair merge list, built into the program image from a text file chosen at build time
// (QLFN_CLIP_MERGES_FILE; QLFN's own list by default, made by tools/merges/gen_clip_merges.py), so
// load_merges reads no file at run time.
#include "model/model-loader.h"


// The text, then a zero byte so it is also a C string; the end label gives its length.
asm(".pushsection .rodata\n"
    ".balign 16\n"
    ".globl merges_utf8_c_str\n"
    ".hidden merges_utf8_c_str\n"
    "merges_utf8_c_str:\n"
    ".incbin \"" QLFN_CLIP_MERGES_FILE "\"\n"
    ".globl merges_utf8_c_str_end\n"
    ".hidden merges_utf8_c_str_end\n"
    "merges_utf8_c_str_end:\n"
    ".byte 0\n"
    ".popsection\n");

extern "C" const char merges_utf8_c_str[];
extern "C" const char merges_utf8_c_str_end[];

std::string ModelLoader::load_merges() const {
    return std::string(merges_utf8_c_str, merges_utf8_c_str_end);
}
