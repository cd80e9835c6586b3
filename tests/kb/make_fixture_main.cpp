// tolvarin-kb-fixture KIND FILE: writes one library test file for the browser tests.
//   pdf FILE TEXT...   one page per TEXT ("" for a page without text)
//   docx FILE TEXT...  one paragraph per TEXT
//   pptx FILE TEXT...  one slide per TEXT
//   scan FILE          a PDF holding only an image

#include "tests/kb/fixtures.hpp"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

// fontconfig keeps its caches for the life of the process (also in the sanitizer build).
extern "C" const char* __lsan_default_options() { return "suppressions=" TOLVARIN_LSAN_SUPPRESSIONS; }

int main(int argc, char** argv) {
    using namespace tolvarin::kb::fixtures;
    if (argc < 3) {
        std::fprintf(stderr, "usage: tolvarin-kb-fixture pdf|docx|pptx|scan FILE [TEXT...]\n");
        return 2;
    }
    std::string kind = argv[1];
    std::vector<std::string> texts(argv + 3, argv + argc);
    std::string bytes;
    if (kind == "pdf") {
        bytes = pdf(texts);
    } else if (kind == "docx") {
        bytes = docx_paragraphs(texts);
    } else if (kind == "pptx") {
        Entries slides;
        for (std::size_t i = 0; i < texts.size(); ++i) slides.emplace_back("ppt/slides/slide" + std::to_string(i + 1) + ".xml", texts[i]);
        bytes = pptx(slides);
    } else if (kind == "scan") {
        bytes = image_only_pdf();
    } else {
        std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
        return 2;
    }
    std::ofstream(argv[2], std::ios::binary) << bytes;
    return 0;
}
