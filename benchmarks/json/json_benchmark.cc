// Reads and writes back a large document of media compute records. Prints the time of
// one read, and of one read plus one write (best of several runs each), and writes the
// document to the path given as the first argument, so that a baseline can be timed on the
// same text.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "json/document.h"
#include "json/media_compute.h"
#include "json/record.h"
#include "json/shared_records.h"

namespace pvl::bench {

// A separate type, so that the record declared and defined next belongs to it alone. It adds no
// members, and its record is the shared media compute record instantiated for this type.
struct BenchCompute : json::MediaCompute {};
PVL_JSON_DECLARE_RECORD(BenchCompute);
PVL_JSON_DEFINE_RECORD_AS(BenchCompute, json::media_compute_record<BenchCompute>("BenchCompute"))

std::vector<BenchCompute> make_document(int count) {
  std::vector<BenchCompute> out;
  for (int i = 0; i < count; ++i) {
    BenchCompute c;
    const std::string n = std::to_string(i);
    c.id = "compute-" + n + "-6f1c2b7e-93a4-4d1e-8c55-0b9e2f4d7a10";
    // The quotes and the backslash must be escaped in JSON, and \xc3\xa9 is a two-byte UTF-8
    // character, so reading and writing both leave the plain ASCII path.
    c.name = "Room \"" + n + "\" caf\xc3\xa9 \\ audience overlap";
    c.main_publisher_email = "publisher" + n + "@example.com";
    c.main_advertiser_email = "advertiser" + n + "@example.com";
    for (int k = 0; k < 4; ++k) {
      c.publisher_emails.push_back("pub" + std::to_string(k) + "." + n + "@example.com");
      c.advertiser_emails.push_back("adv" + std::to_string(k) + "." + n + "@example.com");
    }
    c.observer_emails = {"observer@example.com"};
    // Together with the hashing field below this gives a pattern of six records: record 0 has both
    // optional values, 1 has neither, 2 has just the partner list and 3 just the hashing.
    if (i % 2 == 0) c.data_partner_emails = std::vector<std::string>{"partner@example.com"};
    c.matching_id_format = json::FormatType::Email;
    if (i % 3 == 0) c.hash_matching_id_with = json::HashingAlgorithm::Sha256Hex;
    c.model_evaluation =
        json::ModelEvaluationConfig{{json::ModelEvaluationType::RocCurve, json::ModelEvaluationType::Jaccard},
                                    {json::ModelEvaluationType::DistanceToEmbedding}};
    c.authentication_root_certificate_pem =
        "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUQ2Vyd" + n + "\n-----END CERTIFICATE-----\n";
    c.driver_enclave_specification = {"korvantix.driver:v" + n,
                                      "EiQKIgogc2hhMjU2OmFiY2RlZjAxMjM0NTY3ODk=", 1};
    c.python_enclave_specification = {"korvantix.python-ml-worker:v" + n,
                                      "EiQKIgogc2hhMjU2OjAxMjM0NTY3ODlhYmNkZWY=", 2};
    // The value differs per record, from 604800 up to 624799 for 20000 records.
    c.rate_limit_publish_data_window_seconds = 604800 + static_cast<std::uint32_t>(i);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace pvl::bench

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  // Built once, outside the timed loops. It is also the reference for the comparison after
  // writing.
  const std::string text = pvl::json::to_text(pvl::bench::make_document(20000));
  // Binary mode keeps the bytes as they are on platforms that translate newlines. The temporary
  // stream closes at the end of this statement, before any timing starts.
  if (argc > 1) std::ofstream(argv[1], std::ios::binary) << text;
  double best_read = 1e9;
  for (int run = 0; run < 7; ++run) {
    const auto start = Clock::now();
    const auto document = pvl::json::from_text<std::vector<pvl::bench::BenchCompute>>(text);
    // The clock is read while the document is still alive, so freeing its records is not part of
    // the measured time.
    best_read = std::min(best_read, std::chrono::duration<double>(Clock::now() - start).count());
    if (document.size() != 20000) return 1;
  }
  double best = 1e9;
  for (int run = 0; run < 7; ++run) {
    const auto start = Clock::now();
    const auto document = pvl::json::from_text<std::vector<pvl::bench::BenchCompute>>(text);
    const std::string written = pvl::json::to_text(document);
    // Taken before the comparison below, which would otherwise count as writing time.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The text came from the same writer, so a read followed by a write must give it back byte for
    // byte.
    if (written != text) {
      std::fprintf(stderr, "written text differs from the text read\n");
      return 1;
    }
    best = std::min(best, seconds);
  }
  // The rate divides the text size by the best read-plus-write time, counting the bytes once:
  // 40,000,000 bytes in 0.5 s print as 80.0.
  std::printf("bytes %zu\nread seconds %.6f\nread+write seconds %.6f\nMB/s %.1f\n", text.size(), best_read, best,
              text.size() / best / 1e6);
  return 0;
}
