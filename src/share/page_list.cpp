// The page list read in one SAX pass over nlohmann's lexer, without building the document: a
// thousand pages as a tree cost several times the reading, and a background tick reads them all.
#include "core/json.hpp"
#include "core/json_scan.hpp"
#include "share/pages.hpp"

#include <limits>
#include <unordered_set>

namespace tolvarin::share {
namespace {

// As strict as json::parse (a repeated key, nesting deeper than json::kMaxDepth, a NUL byte
// outside a string) and, for every element, as RemotePage::deserialize: an object with each
// required key of its type, unknown keys ignored whatever they hold.
class PageListSax : public json::SaxTypes {
public:
    std::vector<RemotePage> pages;

    bool null() {
        if (depth_ < 2) return false;
        if (in_access_object()) access_null_ = true;
        else if (in_page()) take(member_ == Member::WebEditAt || member_ == Member::Other);
        return true;
    }
    bool boolean(bool) { return other_scalar(); }
    bool number_integer(number_integer_t i) { return integer(i); }
    bool number_unsigned(number_unsigned_t u) {
        if (u > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) return other_scalar();
        return integer(static_cast<std::int64_t>(u));
    }
    bool number_float(number_float_t, const string_t&) { return other_scalar(); }
    bool binary(binary_t&) { return false; }
    bool string(string_t& s) {
        if (depth_ < 2) return false;
        if (in_access_object()) {
            access_null_ = false;
        } else if (in_page()) {
            switch (member_) {
                case Member::LocalId: page_.local_id = std::move(s); seen(); break;
                case Member::Url: page_.url = std::move(s); seen(); break;
                case Member::Slug: page_.slug = std::move(s); seen(); break;
                case Member::Access: access(s); break;
                case Member::Other: break;
                default: take(false);
            }
        }
        return true;
    }

    bool start_object(std::size_t) {
        if (!open()) return false;
        if (depth_ == 1) return false;  // the answer is a list
        if (depth_ == 2) {
            page_ = RemotePage{};
            page_ok_ = true;
            found_ = 0;
            known_ = 0;
        } else if (depth_ == 3 && member_ == Member::Access) {
            access_object_ = true;
            access_members_ = 0;
            access_null_ = false;
        } else {
            nested_value();
        }
        return true;
    }
    bool key(string_t& k) {
        if (depth_ == 2) {
            // A page's own keys by bit: no set to fill for each of a thousand pages.
            member_ = member_of(k);
            const auto bit = 1u << static_cast<unsigned>(member_);
            if (member_ != Member::Other && (known_ & bit)) return false;  // a repeated key
            known_ |= bit;
            if (member_ == Member::Other && !keys_[depth_ - 1].insert(k).second) return false;
            return true;
        }
        if (!keys_[depth_ - 1].insert(k).second) return false;  // a repeated key
        if (in_access_object()) {
            ++access_members_;
            access_word_ = k;
            access_null_ = false;
        }
        return true;
    }
    bool end_object() {
        if (depth_ == 2) {
            if (!page_ok_ || found_ != kRequired) return false;
            pages.push_back(std::move(page_));
        } else if (in_access_object()) {
            access_object_ = false;
            if (access_members_ == 1 && access_null_) access(access_word_);
            else take(false);
        }
        close();
        return true;
    }
    bool start_array(std::size_t) {
        if (!open()) return false;
        if (depth_ == 2) return false;  // a page is an object
        if (depth_ > 1) nested_value();
        return true;
    }
    bool end_array() {
        close();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    enum class Member { LocalId, Url, Slug, Views, UpdatedAt, Access, WebEditAt, Other };
    // localId, url, slug, views, updatedAt and access, each seen once.
    static constexpr int kRequired = 6;

    static Member member_of(std::string_view key) {
        if (key == "localId") return Member::LocalId;
        if (key == "url") return Member::Url;
        if (key == "slug") return Member::Slug;
        if (key == "views") return Member::Views;
        if (key == "updatedAt") return Member::UpdatedAt;
        if (key == "access") return Member::Access;
        if (key == "webEditAt") return Member::WebEditAt;
        return Member::Other;
    }

    bool in_page() const { return depth_ == 2; }
    bool in_access_object() const { return depth_ == 3 && access_object_; }

    bool open() {
        if (++depth_ > json::kMaxDepth) return false;
        if (keys_.size() < depth_) keys_.resize(depth_);
        if (!keys_[depth_ - 1].empty()) keys_[depth_ - 1].clear();
        return true;
    }
    void close() { --depth_; }

    void seen() { ++found_; }
    void take(bool ok) {
        if (!ok) page_ok_ = false;
    }
    void access(const std::string& word) {
        if (word == "link") page_.access = ShareAccess::Link;
        else if (word == "password") page_.access = ShareAccess::Password;
        else if (word == "private") page_.access = ShareAccess::Private;
        else return take(false);
        seen();
    }
    // A container as the value of a page's member, or inside the access object's value.
    void nested_value() {
        if (depth_ == 3 && member_ != Member::Other) take(false);
        if (depth_ == 4 && access_object_) access_null_ = false;
    }
    bool integer(std::int64_t value) {
        if (depth_ < 2) return false;
        if (in_access_object()) {
            access_null_ = false;
        } else if (in_page()) {
            switch (member_) {
                case Member::Views: page_.views = value; seen(); break;
                case Member::UpdatedAt: page_.updated_at = value; seen(); break;
                case Member::WebEditAt: page_.web_edit_at = value; break;
                case Member::Other: break;
                default: take(false);
            }
        }
        return true;
    }
    bool other_scalar() {
        if (depth_ < 2) return false;
        if (in_access_object()) access_null_ = false;
        else if (in_page()) take(member_ == Member::Other);
        return true;
    }

    std::size_t depth_ = 0;
    std::vector<std::unordered_set<std::string>> keys_;  // per open container, reused
    Member member_ = Member::Other;
    unsigned known_ = 0;  // the page's keys seen, by bit
    RemotePage page_;
    bool page_ok_ = true;
    int found_ = 0;
    bool access_object_ = false;
    int access_members_ = 0;
    bool access_null_ = false;
    std::string access_word_;
};

}  // namespace

std::optional<std::vector<RemotePage>> read_page_list(std::string_view body) {
    if (json::nul_outside_string(body)) return std::nullopt;
    PageListSax sax;
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(body.data(), body.data() + body.size(), &sax,
                                       nlohmann::json::input_format_t::json, /*strict=*/true,
                                       /*ignore_comments=*/false);
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok) return std::nullopt;
    return std::move(sax.pages);
}

}  // namespace tolvarin::share
