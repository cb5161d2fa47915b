// Writes the character tables of pelk's character mode from the Unicode
// Character Database (UnicodeData.txt, DerivedCoreProperties.txt,
// PropList.txt): for each code point a set of class bits and its simple
// upper- and lower-case mappings, as two-stage tables, and the version of
// the data.
//
//   gen_unicode UCD_DIR OUT_FILE
//
// Without the database (UCD_DIR lacks UnicodeData.txt) it writes tables
// that know ASCII only, so that a build from a bare machine still works;
// the version is then "none".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uint32_t N = 0x110000;
constexpr uint32_t BLOCK = 256;

enum : uint16_t {
    ALPHA = 1,
    UPPER = 2,
    LOWER = 4,
    SPACE = 8,
    PUNCT = 16,
    PRINT = 32,
    GRAPH = 64,
    CNTRL = 128,
    DECIMAL = 256,
    BLANK = 512,
};

std::vector<uint16_t> props(N);
std::vector<int32_t> to_upper(N), to_lower(N);

std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : line) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

uint32_t hex(const std::string& s) { return static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 16)); }

uint16_t category_bits(const std::string& gc) {
    char major = gc.empty() ? 'C' : gc[0];
    uint16_t bits = 0;
    if (gc == "Nd") bits |= DECIMAL;
    if (major == 'P' || major == 'S') bits |= PUNCT;
    if (gc == "Cc" || gc == "Zl" || gc == "Zp") bits |= CNTRL;
    bool graph = !(major == 'Z' || gc == "Cc" || gc == "Cs" || gc == "Cn");
    if (graph) bits |= GRAPH | PRINT;
    if (gc == "Zs") bits |= PRINT | BLANK;
    return bits;
}

// "0041..005A ; Name # comment" lines: calls f(first, last, name).
template <class F>
bool each_property_line(const std::string& path, F f) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::vector<std::string> parts = split(line, ';');
        if (parts.size() < 2) continue;
        std::string range = trim(parts[0]);
        size_t dots = range.find("..");
        uint32_t first = hex(range.substr(0, dots));
        uint32_t last = dots == std::string::npos ? first : hex(range.substr(dots + 2));
        f(first, last, trim(parts[1]));
    }
    return true;
}

std::string version_of(const std::string& path) {
    // The first line reads "# DerivedCoreProperties-15.0.0.txt".
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line)) return "none";
    size_t dash = line.find('-'), dot = line.rfind(".txt");
    if (dash == std::string::npos || dot == std::string::npos || dot <= dash) return "none";
    return line.substr(dash + 1, dot - dash - 1);
}

void ascii_only() {
    for (uint32_t c = 0; c < 128; c++) {
        uint16_t b = 0;
        bool up = c >= 'A' && c <= 'Z', low = c >= 'a' && c <= 'z';
        if (up || low) b |= ALPHA;
        if (up) b |= UPPER, to_lower[c] = 32;
        if (low) b |= LOWER, to_upper[c] = -32;
        if (c >= '0' && c <= '9') b |= DECIMAL;
        if (c == ' ' || (c >= '\t' && c <= '\r')) b |= SPACE;
        if (c == ' ' || c == '\t') b |= BLANK;
        if (c < 32 || c == 127) b |= CNTRL;
        if (c >= 32 && c < 127) b |= PRINT;
        if (c > 32 && c < 127) b |= GRAPH;
        if ((b & GRAPH) && !(b & (ALPHA | DECIMAL))) b |= PUNCT;
        props[c] = b;
    }
}

// Writes a two-stage table: stage one maps code point / BLOCK to a block of
// stage two; equal blocks are stored once.
template <class T>
void write_table(FILE* out, const char* name, const char* type, const std::vector<T>& v) {
    std::vector<uint32_t> stage1;
    std::vector<T> stage2;
    std::map<std::vector<T>, uint32_t> seen;
    for (uint32_t b = 0; b < N / BLOCK; b++) {
        std::vector<T> block(v.begin() + b * BLOCK, v.begin() + (b + 1) * BLOCK);
        auto it = seen.find(block);
        if (it == seen.end()) {
            it = seen.emplace(block, static_cast<uint32_t>(stage2.size() / BLOCK)).first;
            stage2.insert(stage2.end(), block.begin(), block.end());
        }
        stage1.push_back(it->second);
    }
    std::fprintf(out, "const uint16_t %s_stage1[%u] = {", name, N / BLOCK);
    for (size_t i = 0; i < stage1.size(); i++) std::fprintf(out, "%s%u", i == 0 ? "\n" : i % 16 ? "," : ",\n", stage1[i]);
    std::fprintf(out, "};\nconst %s %s_stage2[%zu] = {", type, name, stage2.size());
    for (size_t i = 0; i < stage2.size(); i++)
        std::fprintf(out, "%s%ld", i == 0 ? "\n" : i % 16 ? "," : ",\n", static_cast<long>(stage2[i]));
    std::fputs("};\n", out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: gen_unicode UCD_DIR OUT_FILE\n");
        return 2;
    }
    std::string dir = argv[1];
    std::string version = "none";
    std::ifstream data(dir + "/UnicodeData.txt");
    if (!data) {
        std::fprintf(stderr, "gen_unicode: no %s/UnicodeData.txt: character tables know ASCII only\n", dir.c_str());
        ascii_only();
    } else {
        std::vector<std::string> gc(N, "Cn");
        std::string line;
        uint32_t range_first = 0;
        while (std::getline(data, line)) {
            std::vector<std::string> f = split(line, ';');
            if (f.size() < 14) continue;
            uint32_t cp = hex(f[0]);
            if (f[1].find(", First>") != std::string::npos) {
                range_first = cp;
                continue;
            }
            uint32_t first = f[1].find(", Last>") != std::string::npos ? range_first : cp;
            for (uint32_t c = first; c <= cp; c++) gc[c] = f[2];
            if (!f[12].empty()) to_upper[cp] = static_cast<int32_t>(hex(f[12])) - static_cast<int32_t>(cp);
            if (!f[13].empty()) to_lower[cp] = static_cast<int32_t>(hex(f[13])) - static_cast<int32_t>(cp);
        }
        for (uint32_t c = 0; c < N; c++) props[c] = category_bits(gc[c]);
        props['\t'] |= BLANK;
        bool ok = each_property_line(dir + "/DerivedCoreProperties.txt",
                                     [](uint32_t a, uint32_t b, const std::string& name) {
                                         uint16_t bit = name == "Alphabetic" ? ALPHA
                                                        : name == "Uppercase" ? UPPER
                                                        : name == "Lowercase" ? LOWER
                                                                              : 0;
                                         for (uint32_t c = a; c <= b && bit; c++) props[c] |= bit;
                                     });
        ok = ok && each_property_line(dir + "/PropList.txt", [](uint32_t a, uint32_t b, const std::string& name) {
            if (name == "White_Space")
                for (uint32_t c = a; c <= b; c++) props[c] |= SPACE;
        });
        if (!ok) {
            std::fprintf(stderr, "gen_unicode: %s lacks DerivedCoreProperties.txt or PropList.txt\n", dir.c_str());
            return 1;
        }
        // A space is no graphic character, whatever its category says.
        for (uint32_t c = 0; c < N; c++)
            if (props[c] & SPACE) props[c] = static_cast<uint16_t>(props[c] & ~(GRAPH | PUNCT));
        version = version_of(dir + "/DerivedCoreProperties.txt");
    }
    std::string tmp = std::string(argv[2]) + ".new";
    FILE* out = std::fopen(tmp.c_str(), "w");
    if (!out) {
        std::perror(argv[2]);
        return 1;
    }
    std::fprintf(out, "// Generated by tools/gen_unicode.cpp from the Unicode Character Database; do not edit.\n");
    std::fprintf(out, "const char unicode_data_version[] = \"%s\";\n", version.c_str());
    write_table(out, "uprops", "uint16_t", props);
    write_table(out, "uupper", "int32_t", to_upper);
    write_table(out, "ulower", "int32_t", to_lower);
    if (std::fclose(out) != 0 || std::rename(tmp.c_str(), argv[2]) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
