/*
 * Builds test documents in memory and returns their bytes as strings, without touching the disk.
 * PDFs are drawn with cairo page by page, and Word and PowerPoint files are minimal XML parts
 * packed by libzip. One Word file with a body of blanks is instead assembled record by record over
 * zlib. Filler prose comes from a seeded generator, so equal arguments give equal text. The
 * functions share no mutable state and can be called in any order; a failure to open, fill or
 * close a libzip archive is thrown as std::runtime_error.
 */
#include "tests/kb/fixtures.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>

#include <stdexcept>

namespace tolvarin::kb::fixtures {
namespace {

// Cairo calls this repeatedly with successive pieces of the PDF. The closure is the output string
// given to cairo_pdf_surface_create_for_stream, which must live until the surface is finished.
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
            // rfind also tests position end itself, so 110 bytes followed by a space stay on one
            // line. The check space > at refuses a blank at or before the line's start, which
            // would give an empty line or move end backwards.
            std::size_t space = text.rfind(' ', end);
            if (space != std::string::npos && space > at) end = space;
        }
        std::string line = text.substr(at, end - at);
        // A newline inside the slice ends the line early. For "ab\ncd" end moves from 5 back to 2,
        // and the next line starts at 3, past the newline.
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
            // The context holds its own reference to the picture as its source, so ours can be
            // dropped here.
            cairo_surface_destroy(picture);
        }
        // Without this reset the text would be painted with the picture that is still the source.
        cairo_set_source_rgb(cr, 0, 0, 0);
        if (!text.empty()) draw_text(cr, text);
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    // Finishing writes the rest of the PDF through append_to_string, so it must come before out is
    // returned.
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
    return out;
}

// Escapes what element content needs. Quotes stay as they are, so the result does not suit
// attribute values.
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

// Each page gets its own seed, from 1 up, so the pages differ while the whole document stays
// repeatable.
std::string long_pdf(std::size_t count, std::size_t chars) {
    std::vector<std::string> pages;
    for (std::size_t i = 0; i < count; ++i) pages.push_back(prose(chars, static_cast<unsigned>(i + 1)));
    return pdf(pages);
}

// The first 120 bytes keep the PDF header but lose the cross-reference table and trailer, which
// stand at the end.
std::string damaged_pdf() { return pdf({"Damaged"}).substr(0, 120); }

std::string zip(const Entries& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
    if (!archive) throw std::runtime_error("zip_open_from_source failed");
    // zip_close drops the archive's reference to target. This extra one keeps the written bytes
    // readable afterwards and is released by zip_source_free below.
    zip_source_keep(target);
    for (const auto& [name, content] : entries) {
        // The content is borrowed and read only in zip_close, so entries must stay unchanged until
        // then. A repeated name makes zip_file_add fail, and this function throws.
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

// The body goes in as raw XML, so callers can pass any markup; docx_paragraphs escapes its text
// first.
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

// The first member of each entry is the full path inside the archive, and the entries keep the
// caller's order.
std::string pptx(const Entries& slides) {
    Entries entries{{"[Content_Types].xml", "<Types/>"}};
    for (const auto& [name, text] : slides) {
        entries.emplace_back(name, "<p:sld xmlns:a=\"a\" xmlns:p=\"p\"><p:txBody><a:p><a:r><a:t>" + xml_escape(text) +
                                       "</a:t></a:r></a:p></p:txBody></p:sld>");
    }
    return zip(entries);
}

namespace {

// Low byte first, as ZIP requires: put32 of 0x04034b50 writes 50 4b 03 04.
void put16(std::string& out, unsigned v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

}  // namespace

// Written by hand around a raw deflate stream fed 1 MiB at a time, so the blanks are never held
// whole in memory (making the archive through libzip costs seconds).
std::string docx_bomb(std::size_t bytes) {
    const std::string block(1 << 20, ' ');
    const uLong block_crc = crc32(0, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(block.size()));
    z_stream z{};
    // Negative window bits give a raw deflate stream without zlib header or checksum, which is the
    // form a ZIP entry holds.
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    std::string data;
    char out[1 << 16];
    uLong crc = crc32(0, nullptr, 0);
    std::size_t left = bytes;
    do {
        std::size_t n = std::min(left, block.size());
        left -= n;
        // Full blocks are identical, so their known CRC is combined instead of reading them again.
        // For 2.5 MiB, two blocks are combined and only the last half is hashed.
        crc = n == block.size() ? crc32_combine(crc, block_crc, static_cast<z_off_t>(n))
                                : crc32(crc, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(n));
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
        z.avail_in = static_cast<uInt>(n);
        // The last block must finish the stream. With bytes == 0 the outer loop still runs once,
        // so an empty stream is closed properly too.
        int flush = left ? Z_NO_FLUSH : Z_FINISH;
        do {
            z.next_out = reinterpret_cast<Bytef*>(out);
            z.avail_out = sizeof out;
            deflate(&z, flush);
            data.append(out, sizeof out - z.avail_out);
        } while (z.avail_out == 0);
    } while (left);
    deflateEnd(&z);

    const std::string name = "word/document.xml";
    // Writes the local header or the longer central one from the same values. It runs after
    // compression because the CRC and both sizes must be known. The sizes are 32-bit fields, so
    // bytes must stay below 4 GiB.
    auto header = [&](std::string& out, bool central) {
        put32(out, central ? 0x02014b50 : 0x04034b50);
        if (central) put16(out, 20);  // made by
        put16(out, 20);               // needed
        put16(out, 0);                // flags
        put16(out, 8);                // deflate
        put16(out, 0);                // time
        put16(out, 0x21);             // 1980-01-01
        put32(out, static_cast<std::uint32_t>(crc));
        put32(out, static_cast<std::uint32_t>(data.size()));
        put32(out, static_cast<std::uint32_t>(bytes));
        put16(out, static_cast<unsigned>(name.size()));
        put16(out, 0);  // extra
        if (central) {
            put16(out, 0);  // comment
            put16(out, 0);  // disk
            put16(out, 0);  // internal attributes
            put32(out, 0);  // external attributes
            // The only entry starts at the very beginning of the file.
            put32(out, 0);  // local header offset
        }
        out += name;
    };
    std::string zip;
    header(zip, false);
    zip += data;
    std::size_t central_at = zip.size();
    header(zip, true);
    std::size_t central_size = zip.size() - central_at;
    // End record: disk numbers, the entry count on this disk and in total, size and offset of the
    // central directory, and an empty comment.
    put32(zip, 0x06054b50);
    put16(zip, 0);
    put16(zip, 0);
    put16(zip, 1);
    put16(zip, 1);
    put32(zip, static_cast<std::uint32_t>(central_size));
    put32(zip, static_cast<std::uint32_t>(central_at));
    put16(zip, 0);
    return zip;
}

std::string base64(std::string_view bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended into the other
    // bits.
    auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        for (int s : {18, 12, 6, 0}) out += alphabet[(n >> s) & 63];
    }
    // One or two bytes remain. "M" (77) gives indexes 19 and 16, so "TQ==".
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
    // Unsigned arithmetic wraps, so a seed yields the same text wherever unsigned has 32 bits.
    unsigned state = seed * 2654435761u;
    std::size_t words_in_sentence = 0;
    // Stops at a word end, so the result has at least chars bytes and at most 10 more; zero gives
    // an empty string.
    while (out.size() < chars) {
        state = state * 1103515245u + 12345u;
        // Uses the higher bits because the low bits of such a generator repeat after short
        // periods.
        const char* word = kWords[(state >> 16) % 20];
        if (!out.empty()) out += ' ';
        out += word;
        // The threshold is drawn anew for each word between 8 and 16, so a sentence has 8 to 16
        // words.
        if (++words_in_sentence >= 8 + (state >> 8) % 9) {
            out += '.';
            words_in_sentence = 0;
        }
    }
    return out;
}

}  // namespace tolvarin::kb::fixtures
