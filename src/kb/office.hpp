#pragma once
// The Office and PDF readers behind extract_pages.

#include "kb/extract.hpp"

namespace tolvarin::kb::extract {

Result<std::vector<ExtractedPage>> docx_pages(std::string_view name, std::string_view bytes);
Result<std::vector<ExtractedPage>> pptx_pages(std::string_view name, std::string_view bytes);
// One page per PDF page, numbered from 1; a damaged or locked file is an error.
Result<std::vector<ExtractedPage>> pdf_pages(std::string_view bytes);

}  // namespace tolvarin::kb::extract
