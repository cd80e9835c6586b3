#include "tests/kb/fixtures.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <zip.h>

#include <stdexcept>

namespace tolvarin::kb::fixtures {
namespace {

cairo_status_t append_to_string(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

constexpr double kWidth = 595, kHeight = 842;

// Draws `text` in lines of at most `per_line` bytes cut at spaces, top to bottom.
void draw_text(cairo_t* cr, const std::string& text) {
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 7);
    const std::size_t per_line = 110;
    double y = 30;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = std::min(text.size(), at + per_line);
        if (end < text.size()) {
            std::size_t space = text.rfind(' ', end);
            if (space != std::string::npos && space > at) end = space;
        }
        std::string line = text.substr(at, end - at);
        std::size_t newline = line.find('\n');
        if (newline != std::string::npos) {
            line.resize(newline);
            end = at + newline;
        }
        cairo_move_to(cr, 20, y);
        cairo_show_text(cr, line.c_str());
        y += 9;
        at = end + 1;
    }
}

std::string render(const std::vector<std::string>& pages, bool image) {
    std::string out;
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(append_to_string, &out, kWidth, kHeight);
    cairo_t* cr = cairo_create(surface);
    for (const auto& text : pages) {
        if (image) {
            cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 64, 64);
            cairo_t* pc = cairo_create(picture);
            cairo_set_source_rgb(pc, 0.2, 0.4, 0.8);
            cairo_paint(pc);
            cairo_destroy(pc);
            cairo_set_source_surface(cr, picture, 100, 100);
            cairo_paint(cr);
            cairo_surface_destroy(picture);
        }
        cairo_set_source_rgb(cr, 0, 0, 0);
        if (!text.empty()) draw_text(cr, text);
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
    return out;
}

std::string xml_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string pdf(const std::vector<std::string>& pages) { return render(pages, false); }

std::string image_only_pdf() { return render({""}, true); }

std::string long_pdf(std::size_t count, std::size_t chars) {
    std::vector<std::string> pages;
    for (std::size_t i = 0; i < count; ++i) pages.push_back(prose(chars, static_cast<unsigned>(i + 1)));
    return pdf(pages);
}

std::string damaged_pdf() { return pdf({"Damaged"}).substr(0, 120); }

std::string zip(const Entries& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
    if (!archive) throw std::runtime_error("zip_open_from_source failed");
    zip_source_keep(target);
    for (const auto& [name, content] : entries) {
        zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
        zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) throw std::runtime_error("zip_file_add failed");
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9);
    }
    if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
    std::string out;
    zip_stat_t stat;
    zip_source_stat(target, &stat);
    zip_source_open(target);
    out.resize(stat.size);
    zip_source_read(target, out.data(), stat.size);
    zip_source_close(target);
    zip_source_free(target);
    zip_error_fini(&error);
    return out;
}

std::string docx(const std::string& body) {
    std::string document =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
        body + "</w:body></w:document>";
    return zip({{"[Content_Types].xml", "<Types/>"}, {"_rels/.rels", "<Relationships/>"}, {"word/document.xml", document}});
}

std::string docx_paragraphs(const std::vector<std::string>& paragraphs) {
    std::string body;
    for (const auto& p : paragraphs) body += "<w:p><w:r><w:t>" + xml_escape(p) + "</w:t></w:r></w:p>";
    return docx(body);
}

std::string pptx(const Entries& slides) {
    Entries entries{{"[Content_Types].xml", "<Types/>"}};
    for (const auto& [name, text] : slides) {
        entries.emplace_back(name, "<p:sld xmlns:a=\"a\" xmlns:p=\"p\"><p:txBody><a:p><a:r><a:t>" + xml_escape(text) +
                                       "</a:t></a:r></a:p></p:txBody></p:sld>");
    }
    return zip(entries);
}

std::string docx_bomb(std::size_t bytes) {
    std::string blanks(bytes, ' ');
    return zip({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", blanks}});
}

std::string base64(std::string_view bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        for (int s : {18, 12, 6, 0}) out += alphabet[(n >> s) & 63];
    }
    if (i < bytes.size()) {
        unsigned n = at(i) << 16;
        if (i + 1 < bytes.size()) n |= at(i + 1) << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string prose(std::size_t chars, unsigned seed) {
    static const char* const kWords[] = {"the", "library", "keeps", "passages", "of", "every", "document",
                                         "quarterly", "pricing", "includes", "support", "for", "single",
                                         "sign-on", "and", "audit", "logs", "customers", "renew", "plans"};
    std::string out;
    unsigned state = seed * 2654435761u;
    std::size_t words_in_sentence = 0;
    while (out.size() < chars) {
        state = state * 1103515245u + 12345u;
        const char* word = kWords[(state >> 16) % 20];
        if (!out.empty()) out += ' ';
        out += word;
        if (++words_in_sentence >= 8 + (state >> 8) % 9) {
            out += '.';
            words_in_sentence = 0;
        }
    }
    return out;
}

}  // namespace tolvarin::kb::fixtures
