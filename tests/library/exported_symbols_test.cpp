// The dynamic symbols of libqlfn.so are exactly what the public headers under include/ (and the headers
// of the older generations' libraries under legacy/, whose flat interfaces leave the library too) mark
// for export.
// A mark is any macro a public header defines as default visibility, or as another mark (GGML_API,
// LLAMA_API, WHISPER_API, ...), so a new declaration in a public header passes as soon as it is
// defined. The library file is read as ELF here; the headers are scanned as text.
#include <cxxabi.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Compares two sets of names: those the built library exports and those the public headers mark
// for export. The fixture fills both once. exported_symbols walks the ELF dynamic symbol table and
// cuts each entry to a source name, while scan_headers works out which macros are export marks and
// takes the name declared after each one. Both sides must come to the same bare spelling, without
// parameters, or the tests cannot match them. A library file that cannot be opened reads as an
// empty string, which exported_symbols reports as a failure.
std::string read_file(const std::filesystem::path & path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// C symbols as they are; C++ symbols demangled, cut at their parameter list and without the ABI
// tag a standard-library return type adds ("llama_internal_get_tensor_map[abi:cxx11]").
std::string source_name(const char * symbol) {
    // _Z is the prefix of mangled C++ names: "_Z3fooi" goes on to become "foo(int)" and then
    // "foo".
    if (std::strncmp(symbol, "_Z", 2) != 0) {
        return symbol;
    }
    int status = 0;
    // Given no output buffer, __cxa_demangle returns memory from malloc, so its owner must release
    // it with free, not delete.
    std::unique_ptr<char, void (*)(void *)> demangled(abi::__cxa_demangle(symbol, nullptr, nullptr, &status),
                                                       std::free);
    // On failure the pointer is null and must not reach the std::string below, so the raw symbol
    // is kept.
    if (status != 0) {
        return symbol;
    }
    std::string name = demangled.get();
    // A variable has no parameter list; find then gives npos and substr keeps the whole name.
    name = name.substr(0, name.find('('));
    return name.substr(0, name.find("[abi:"));
}

// The defined symbols a process loading the library can bind to.
std::set<std::string> exported_symbols(const std::string & image) {
    std::set<std::string> names;
    const auto * ehdr = reinterpret_cast<const Elf64_Ehdr *>(image.data());
    // The size test comes first because the other conditions read fields of the header.
    // ADD_FAILURE is used since a fatal assertion cannot return from a function that gives a
    // value.
    if (image.size() < sizeof(Elf64_Ehdr) || std::memcmp(ehdr->e_ident, ELFMAG, SELFMAG) != 0 ||
        ehdr->e_ident[EI_CLASS] != ELFCLASS64 ||
        ehdr->e_shoff + uint64_t(ehdr->e_shnum) * sizeof(Elf64_Shdr) > image.size()) {
        ADD_FAILURE() << "not a 64-bit ELF file with section headers";
        return names;
    }
    const auto * sections = reinterpret_cast<const Elf64_Shdr *>(image.data() + ehdr->e_shoff);
    for (int s = 0; s < ehdr->e_shnum; ++s) {
        // sh_link is the index of the section holding this table's names, so it is checked before
        // it is used as one.
        if (sections[s].sh_type != SHT_DYNSYM || sections[s].sh_link >= ehdr->e_shnum) {
            continue;
        }
        const Elf64_Shdr & strtab = sections[sections[s].sh_link];
        const auto *       syms   = reinterpret_cast<const Elf64_Sym *>(image.data() + sections[s].sh_offset);
        const size_t       n_syms = sections[s].sh_size / sizeof(Elf64_Sym);
        // Both ranges are checked before the loop reads an entry or a name through them.
        if (sections[s].sh_offset + sections[s].sh_size > image.size() ||
            strtab.sh_offset + strtab.sh_size > image.size()) {
            ADD_FAILURE() << "symbol table outside the file";
            return names;
        }
        for (size_t i = 0; i < n_syms; ++i) {
            const Elf64_Sym & sym  = syms[i];
            const int         bind = ELF64_ST_BIND(sym.st_info);
            const bool        is_visible =
                ELF64_ST_VISIBILITY(sym.st_other) == STV_DEFAULT || ELF64_ST_VISIBILITY(sym.st_other) == STV_PROTECTED;
            // Undefined entries are imports from other libraries. Weak and unique symbols count as
            // well as global ones, because inline functions, templates and their static data are
            // emitted that way.
            if (sym.st_shndx == SHN_UNDEF || sym.st_name == 0 || sym.st_name >= strtab.sh_size || !is_visible ||
                (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE)) {
                continue;
            }
            // Overloads share one name once their parameters are cut, so the set holds them as one
            // entry.
            names.insert(source_name(image.data() + strtab.sh_offset + sym.st_name));
        }
    }
    return names;
}

// Comments and string literals removed, continued lines joined.
std::string strip_comments(const std::string & text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "//") == 0) {
            // Stops one short of the newline; the loop's increment lands on it, so the line break
            // is kept for scan_headers to split on.
            i = std::min(text.find('\n', i), text.size()) - 1;
        } else if (text.compare(i, 2, "/*") == 0) {
            i = std::min(text.find("*/", i), text.size()) + 1;
            out += ' ';
        } else if (text.compare(i, 2, "\\\n") == 0) {
            ++i;
        } else if (text[i] == '"') {
            // A literal is copied whole, quotes included: a // inside it starts no comment, and
            // scan_headers recognises a mark by the quoted "default".
            const size_t start = i;
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                // A backslash takes the next character along, so an escaped quote does not end the
                // literal.
                i += text[i] == '\\';
            }
            out.append(text, start, i - start + 1);
        } else {
            out += text[i];
        }
    }
    return out;
}

struct public_headers {
    std::set<std::string>              marks;
    std::map<std::string, std::string> declared; // name -> header
};

// The name a declaration gives: the identifier before its parameter list, or a variable's last
// identifier before its bounds or initialiser.
std::string declared_name(std::string decl) {
    // Goes first, since an attribute brings its own parenthesis: "__attribute__((noreturn)) void
    // f(int)" would otherwise be cut before f.
    decl = std::regex_replace(decl, std::regex(R"(__attribute__\s*\(\(.*?\)\))"), " ");
    const size_t          end = decl.find_first_of(decl.find('(') != std::string::npos ? "(" : "[=");
    const std::string     head = decl.substr(0, end);
    const std::regex      ident(R"([A-Za-z_]\w*)");
    std::string           name;
    for (std::sregex_iterator it(head.begin(), head.end(), ident), stop; it != stop; ++it) {
        // The last match wins: " struct ggml_context * ggml_init" gives ggml_init. With no
        // identifier the name stays empty and scan_headers skips it.
        name = it->str();
    }
    return name;
}

// The headers directly under include/ and every header under legacy/.
std::vector<std::filesystem::path> public_header_files() {
    std::vector<std::filesystem::path> files;
    // Takes every entry, whatever its type; scan_headers keeps the paths that end in .h.
    for (const auto & entry : std::filesystem::directory_iterator(QLFN_PUBLIC_HEADERS)) {
        files.push_back(entry.path());
    }
    for (const auto & entry : std::filesystem::recursive_directory_iterator(QLFN_LEGACY_HEADERS)) {
        files.push_back(entry.path());
    }
    return files;
}

// Works in two passes, because a header may use a mark that a file read later defines: the bodies
// wait until the defines of all files are known.
public_headers scan_headers(const std::vector<std::filesystem::path> & files) {
    public_headers                     api;
    std::map<std::string, std::string> defines;
    std::vector<std::pair<std::string, std::string>> bodies; // header, text without directives
    for (const auto & path : files) {
        if (path.extension() != ".h") {
            continue;
        }
        const std::filesystem::directory_entry entry(path);
        std::istringstream lines(strip_comments(read_file(entry.path())));
        std::string        body;
        std::smatch        m;
        for (std::string line; std::getline(lines, line);) {
            // Conditionals are not evaluated, and the last definition with a value wins. An empty
            // "#define X_API" does not match, so it cannot replace an earlier value. Trailing
            // blanks are trimmed because a value is compared with mark names as a whole.
            if (std::regex_match(line, m, std::regex(R"(\s*#\s*define\s+(\w+)\s+(.*?)\s*)"))) {
                defines[m[1]] = m[2];
            } else if (!std::regex_match(line, std::regex(R"(\s*#.*)"))) {
                // Directives stay out of the body, so a mark's own #define is not read as a
                // declaration.
                body += line + '\n';
            }
        }
        bodies.emplace_back(entry.path().filename().string(), body);
    }
    // Marks: default visibility, or another mark, however deep the chain.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto & [name, value] : defines) {
            const bool is_mark = value.find("visibility(\"default\")") != std::string::npos || api.marks.count(value);
            grew |= is_mark && api.marks.insert(name).second;
        }
    }
    const std::regex word(R"([A-Za-z_]\w*)");
    for (const auto & [header, body] : bodies) {
        for (std::sregex_iterator it(body.begin(), body.end(), word), stop; it != stop; ++it) {
            if (!api.marks.count(it->str())) {
                continue;
            }
            const size_t from = it->position() + it->length();
            // Without a terminator this is npos, and substr stops at the end of the body.
            const size_t to   = body.find_first_of(";{", from);
            const std::string name = declared_name(body.substr(from, to - from));
            if (!name.empty()) {
                // emplace keeps the first header when a name is declared in several.
                api.declared.emplace(name, header);
            }
        }
    }
    return api;
}

// Holds the two name sets for the whole suite, so the library and headers are read once; the tests
// only look names up.
class ExportedSymbols : public testing::Test {
protected:
    static void SetUpTestSuite() {
        exported_ = new std::set<std::string>(exported_symbols(read_file(QLFN_SHARED_LIBRARY)));
        api_      = new public_headers(scan_headers(public_header_files()));
    }
    static void TearDownTestSuite() {
        delete exported_;
        delete api_;
    }
    static std::set<std::string> * exported_;
    static public_headers *        api_;
};

std::set<std::string> * ExportedSymbols::exported_ = nullptr;
public_headers *        ExportedSymbols::api_      = nullptr;

// Guards the other two tests, which loop over these sets and would pass if a set came out empty.
TEST_F(ExportedSymbols, ScanFindsTheMarksAndTheirDeclarations) {
    for (const char * mark : { "GGML_API", "LLAMA_API", "GGML_V3_API" }) {
        EXPECT_TRUE(api_->marks.count(mark)) << mark;
    }
    for (const char * name : { "ggml_init", "gguf_init_from_file", "llama_log_set", "ggml_table_f32_f16", "ggml_v3_init" }) {
        EXPECT_TRUE(api_->declared.count(name)) << name;
        EXPECT_TRUE(exported_->count(name)) << name;
    }
}

TEST_F(ExportedSymbols, AreAllDeclaredInAPublicHeader) {
#if QLFN_TEST_LAYERS_VISIBLE
    GTEST_SKIP() << "this build keeps the layers' symbols visible (its tests link the library shared); "
                    "the plain build checks the surface";
#endif
    // Names are collected first, so one run reports them all.
    std::string stray;
    for (const std::string & name : *exported_) {
        if (!api_->declared.count(name)) {
            stray += "  " + name + "\n";
        }
    }
    EXPECT_TRUE(stray.empty()) << "exported by libqlfn.so but declared with an export mark in no header under "
                               << QLFN_PUBLIC_HEADERS << " or " << QLFN_LEGACY_HEADERS << " (drop the mark or declare it there):\n"
                               << stray;
}

// The reverse check has no skip: extra visible symbols cannot make a declared name go missing.
TEST_F(ExportedSymbols, EveryMarkedDeclarationIsExported) {
    std::string missing;
    for (const auto & [name, header] : api_->declared) {
        if (!exported_->count(name)) {
            missing += "  " + name + " (" + header + ")\n";
        }
    }
    EXPECT_TRUE(missing.empty()) << "declared for export but not exported by libqlfn.so (never defined, or "
                                    "defined with internal linkage):\n"
                                 << missing;
}

} // namespace
