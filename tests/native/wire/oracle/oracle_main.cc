// Helper of the oracle tests (tests/python/wire): the engine's side of the comparison with
// an independent protobuf implementation.
//
//   pvl_wire_oracle list                     one line per message type: name, proto name
//   pvl_wire_oracle generate DIR COUNT SEED  writes the empty value and COUNT random values of
//                                            every type as bodies DIR/<name>.<i>.bin and prints
//                                            "name<TAB>file" lines
//   pvl_wire_oracle compare MANIFEST         for each "name<TAB>a<TAB>b" line decodes both
//                                            bodies and checks that they are equal
//   pvl_wire_oracle reencode MANIFEST        for each "name<TAB>in<TAB>out" line decodes the
//                                            body `in` and writes its encoding to `out`
// Exit status 0 when every line passed, 1 otherwise; failures are printed.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "wire_test_util.h"

namespace pvl::wire {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path);
}

struct Entry {
  std::string_view name;
  std::string_view proto;
  std::string (*generate)(Generator& g, bool empty);
  // Empty string when equal, otherwise both renderings.
  std::string (*compare)(const std::string& a, const std::string& b);
  std::string (*reencode)(const std::string& body);
};

template <class T>
std::string generate(Generator& g, bool empty) {
  T value{};
  if (!empty) Ops<T>::generate(value, g, 0);
  return encode(value);
}

template <class T>
std::string compare(const std::string& a, const std::string& b) {
  const T x = decode<T>(a);
  const T y = decode<T>(b);
  if (x == y) return "";
  return render_pretty(x) + "\n--- differs from ---\n" + render_pretty(y);
}

template <class T>
std::string reencode(const std::string& body) {
  return encode(decode<T>(body));
}

const std::vector<Entry>& entries() {
  static const std::vector<Entry> all = {
#define PVL_ENTRY(Type, proto) {#Type, proto, &generate<Type>, &compare<Type>, &reencode<Type>},
      PVL_WIRE_ALL_MESSAGES(PVL_ENTRY)
#undef PVL_ENTRY
  };
  return all;
}

const Entry& find(std::string_view name) {
  for (const Entry& e : entries()) {
    if (e.name == name) return e;
  }
  throw std::runtime_error("unknown message type " + std::string(name));
}

std::vector<std::vector<std::string>> read_manifest(const std::string& path) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    std::vector<std::string> row;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      row.push_back(line.substr(start, tab - start));
    }
    row.push_back(line.substr(start));
    if (row.size() != 3) throw std::runtime_error("bad manifest line: " + line);
    rows.push_back(std::move(row));
  }
  return rows;
}

int run(const std::vector<std::string>& args) {
  const std::string command = args.empty() ? "" : args[0];
  if (command == "list" && args.size() == 1) {
    for (const Entry& e : entries()) std::cout << e.name << '\t' << e.proto << '\n';
    return 0;
  }
  if (command == "generate" && args.size() == 4) {
    const int count = std::stoi(args[2]);
    Generator g(std::stoull(args[3]));
    for (const Entry& e : entries()) {
      for (int i = 0; i <= count; ++i) {
        const std::string file = args[1] + "/" + std::string(e.name) + "." + std::to_string(i) + ".bin";
        write_file(file, e.generate(g, i == 0));
        std::cout << e.name << '\t' << file << '\n';
      }
    }
    return 0;
  }
  if ((command == "compare" || command == "reencode") && args.size() == 2) {
    int failures = 0;
    std::size_t lines = 0;
    for (const auto& row : read_manifest(args[1])) {
      ++lines;
      const Entry& e = find(row[0]);
      try {
        if (command == "compare") {
          const std::string difference = e.compare(read_file(row[1]), read_file(row[2]));
          if (!difference.empty()) {
            ++failures;
            std::cout << "MISMATCH " << e.name << ' ' << row[1] << ' ' << row[2] << '\n'
                      << difference << '\n';
          }
        } else {
          write_file(row[2], e.reencode(read_file(row[1])));
        }
      } catch (const ProtobufDecodeError& error) {
        ++failures;
        std::cout << "DECODE " << e.name << ' ' << row[1] << ": " << error.message() << '\n';
      }
    }
    std::cout << command << ": " << lines << " lines, " << failures << " failures\n";
    return failures == 0 ? 0 : 1;
  }
  std::cerr
      << "usage: pvl_wire_oracle list | generate DIR COUNT SEED | compare MANIFEST | reencode MANIFEST\n";
  return 2;
}

}  // namespace
}  // namespace pvl::wire

int main(int argc, char** argv) {
  try {
    return pvl::wire::run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "pvl_wire_oracle: " << e.what() << '\n';
    return 2;
  }
}
