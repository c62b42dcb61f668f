// Build-time generator of the shell's embedded data, run by CMake:
//
//   embed_files page DIR OUT.cpp     every file under DIR, brotli-compressed, as the page table
//                                    plus the SHA-256 list of its scripts
//   embed_files bytes SYMBOL FILE OUT.cpp   one file's raw bytes as `parlavox::embedded::SYMBOL`
//
// The output is plain C++ with the data as string literals, which compilers take far faster than
// brace-initialised arrays of the same size.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes only when the text changed, so an unchanged page does not recompile the table.
void write_if_changed(const fs::path& p, const std::string& text) {
  if (fs::exists(p) && read_file(p) == text) return;
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string brotli(const std::string& in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()), '\0');
  std::size_t n = out.size();
  // Quality 11 with a 22-bit window: the smallest streams; the cost is paid once per build.
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &n,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(n);
  return out;
}

// "'sha256-" + base64(SHA-256(bytes)) + "'", the form a content-security policy lists scripts in.
std::string script_hash(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr)) {
    throw std::runtime_error("sha256 failed");
  }
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
  b64.resize(static_cast<std::size_t>(n));
  return "'sha256-" + b64 + "'";
}

// A C++ string literal holding `bytes` exactly; every byte as \xHH so that no escape can run on
// into the next character.
std::string literal(const std::string& bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 4 + bytes.size() / 32 * 4 + 2);
  out += '"';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0 && i % 64 == 0) out += "\"\n    \"";
    auto b = static_cast<unsigned char>(bytes[i]);
    out += "\\x";
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  out += '"';
  return out;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

struct PageFile {
  std::string key;  // "/" + relative path with "/" separators
  std::string bytes;
  std::size_t stream = 0;
};

int embed_page(const fs::path& dir, const fs::path& out_path) {
  std::vector<PageFile> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    files.push_back({"/" + fs::relative(e.path(), dir).generic_string(), read_file(e.path())});
  }
  std::sort(files.begin(), files.end(),
            [](const PageFile& a, const PageFile& b) { return a.key < b.key; });

  // One stream per distinct content: identical files share it.
  std::vector<std::string> contents;
  std::map<std::string, std::size_t> seen;
  for (auto& f : files) {
    auto [it, fresh] = seen.emplace(f.bytes, contents.size());
    if (fresh) contents.push_back(f.bytes);
    f.stream = it->second;
  }

  std::vector<std::string> streams(contents.size());
  std::size_t next = 0;
  std::mutex m;
  std::vector<std::thread> workers;
  unsigned n_workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::exception_ptr failure;
  for (unsigned w = 0; w < n_workers; ++w) {
    workers.emplace_back([&] {
      for (;;) {
        std::size_t i;
        {
          std::lock_guard lock(m);
          if (next == contents.size() || failure) return;
          i = next++;
        }
        try {
          streams[i] = brotli(contents[i]);
        } catch (...) {
          std::lock_guard lock(m);
          failure = std::current_exception();
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  if (failure) std::rethrow_exception(failure);

  std::ostringstream o;
  o << "// Generated at build time from " << dir.generic_string() << "; do not edit.\n"
    << "#include \"page_table.hpp\"\n\n"
    << "namespace parlavox::page {\nnamespace {\n\n";
  for (std::size_t i = 0; i < streams.size(); ++i) {
    o << "constexpr char kStream" << i << "[] =\n    " << literal(streams[i]) << ";\n\n";
  }
  o << "constexpr PageEntry kEntries[] = {\n";
  for (const auto& f : files) {
    o << "    {" << quoted(f.key) << ", {kStream" << f.stream << ", " << streams[f.stream].size()
      << "}, " << f.bytes.size() << "},\n";
  }
  if (files.empty()) o << "    {\"\", {}, 0},\n";
  o << "};\n\n";
  std::vector<std::string> hashes;
  for (const auto& f : files) {
    if (f.key.size() >= 3 && f.key.compare(f.key.size() - 3, 3, ".js") == 0) {
      hashes.push_back(script_hash(f.bytes));
    }
  }
  o << "constexpr std::string_view kScriptHashes[] = {\n";
  for (const auto& h : hashes) o << "    " << quoted(h) << ",\n";
  if (hashes.empty()) o << "    \"\",\n";
  o << "};\n\n}  // namespace\n\n"
    << "std::span<const PageEntry> page_entries() { return {kEntries, " << files.size() << "}; }\n"
    << "std::span<const std::string_view> script_hash_list() { return {kScriptHashes, "
    << hashes.size() << "}; }\n\n"
    << "}  // namespace parlavox::page\n";
  write_if_changed(out_path, o.str());
  return 0;
}

int embed_bytes(const std::string& symbol, const fs::path& file, const fs::path& out_path) {
  std::string bytes = read_file(file);
  std::ostringstream o;
  o << "// Generated at build time from " << file.filename().generic_string()
    << "; do not edit.\n#include <string_view>\n\n"
    << "namespace parlavox::embedded {\nnamespace {\nconstexpr char kData[] =\n    "
    << literal(bytes) << ";\n}  // namespace\n"
    << "extern const std::string_view " << symbol << "{kData, " << bytes.size() << "};\n"
    << "}  // namespace parlavox::embedded\n";
  write_if_changed(out_path, o.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 3 && a[0] == "page") return embed_page(a[1], a[2]);
    if (a.size() == 4 && a[0] == "bytes") return embed_bytes(a[1], a[2], a[3]);
    std::cerr << "usage: embed_files page DIR OUT.cpp | embed_files bytes SYMBOL FILE OUT.cpp\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "embed_files: " << e.what() << "\n";
    return 1;
  }
}
