// Times PdfSignatureReader::readFile on the corpus's hostile files (each
// should take well under a second) and compares the 100,000-entry file
// with a clean file of 100,000 objects made here (larger: every entry there
// is an object of its own).
#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "BestOf.h"
#include "PdfSignatureReader.h"

namespace {

// 100,000 small objects, each in the table once: the clean reference.
std::string cleanFile(size_t objects) {
  std::string out = "%PDF-1.7\n";
  // Each offset is noted before its object is appended, so it points at the object's number. The
  // first is 9, the length of the header line, and its table line reads 0000000009 00000 n.
  std::vector<size_t> offsets;
  for (size_t i = 1; i <= objects; ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i) + " 0 obj\n<< /K " + std::to_string(i) + " >>\nendobj\n";
  }
  // Taken before the table is appended, since startxref must give the position of the word xref.
  size_t x = out.size();
  // The count is one more than the objects because entry 0 is the head of the free list.
  out += "xref\n0 " + std::to_string(objects + 1) + "\n0000000000 65535 f \n";
  char line[32];
  for (size_t o : offsets) {
    // A table entry has to be exactly 20 bytes: 10 digits, a space, 5 digits, a space, the letter,
    // then a space and a newline as the two-byte line end.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(x) + "\n%%EOF\n";
  return out;
}

// Each run uses a new reader, so nothing is carried over between runs. rc and records keep the
// values of the last run.
double timeRead(const std::string& path, int* rc, uint32_t* records) {
  return bestOf(5, [&] {
    PdfSignatureReader r;
    *rc = r.readFile(path.c_str());
    *records = r.getSignatureCount();
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_pdf_reader CORPUS_DIR\n");
    return 2;
  }
  std::string dir = argv[1];
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    // rfind with position 0 matches only at the start of the name, so it is a prefix test. readdir
    // gives no set order, so the rows may come in a different order elsewhere.
    while (dirent* e = readdir(d))
      if (std::string(e->d_name).rfind("hostile-", 0) == 0) names.push_back(e->d_name);
    closedir(d);
  }
  for (const char* n : {"pdfs/truncated.pdf", "pdfs/badxref.pdf", "pdfs/hugecount.pdf", "pdfs/selfref.pdf"})
    names.push_back(n);
  int rc = 0;
  uint32_t records = 0;
  double hostile = 0;
  for (const std::string& n : names) {
    double t = timeRead(dir + "/" + n, &rc, &records);
    std::printf("%-36s %9.4f s  rc %3d  records %u\n", n.c_str(), t, rc, records);
    // Stays 0 when the listing has no such file, and the ratio at the end is then left out.
    if (n == "hostile-100000-entries.pdf") hostile = t;
  }
  std::ifstream probe(dir + "/hostile-100000-entries.pdf", std::ios::binary | std::ios::ate);
  size_t size = static_cast<size_t>(probe.tellg());
  std::string clean = cleanFile(100000);
  std::string cleanPath = dir + "/bench-clean-100000.pdf";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is timed. The corpus was listed earlier, so this file does not join the rows
  // above.
  std::ofstream(cleanPath, std::ios::binary) << clean;
  double t = timeRead(cleanPath, &rc, &records);
  std::printf("%-36s %9.4f s  rc %3d  (%zu bytes beside %zu)\n", "clean 100,000 objects", t, rc,
              clean.size(), size);
  if (hostile > 0 && t > 0) std::printf("100,000 entries on one object / clean: %.2f\n", hostile / t);
  std::remove(cleanPath.c_str());
  return 0;
}
