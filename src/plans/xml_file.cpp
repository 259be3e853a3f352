/*
 * Reads an XML file whole, parses it with pugixml and refuses it unless it is well formed. The
 * constructor does all of this, so an XmlFile that exists has passed the checks. The bytes stay in
 * text_ beside the parsed tree, since the hash and the line numbers in messages are taken from
 * them.
 */
#include "plans/xml_file.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <algorithm>
#include <set>
#include <string_view>

#include "core/errors.h"
#include "plans/file_bytes.h"

namespace kuv {
namespace {

// Walks the tree without recursion, so that deep nesting cannot exhaust the stack.
pugi::xml_node next_in_document_order(pugi::xml_node node) {
    // With a root a that has the children b and d, and c inside b, the order is a, b, c, d: after
    // c it climbs to b, which has a sibling. Climbing past the document gives the null node, which
    // ends the caller's loop.
    if (node.first_child()) {
        return node.first_child();
    }
    while (node && !node.next_sibling()) {
        node = node.parent();
    }
    return node ? node.next_sibling() : pugi::xml_node();
}

// pugixml leaves two well-formedness rules to its user: one root element, and unique attribute names per
// element. Both matter here, since a doubled attribute would leave it open which value a reader takes.
std::string well_formedness_fault(const pugi::xml_document& document, pugi::xml_node& faulty) {
    int roots = 0;
    for (const auto& node : document.children()) {
        if (node.type() == pugi::node_element && ++roots > 1) {
            faulty = node;
            return "a second root element <" + std::string(node.name()) + ">";
        }
    }
    for (auto node = document.first_child(); node;) {
        std::set<std::string_view> names;
        for (const auto& attribute : node.attributes()) {
            if (!names.insert(attribute.name()).second) {
                faulty = node;
                return "attribute " + std::string(attribute.name()) + " given twice";
            }
        }
        node = next_in_document_order(node);
    }
    return {};
}

}  // namespace

XmlFile::XmlFile(const std::string& path) : path_(path), text_(read_file_bytes(path, "file")) {
    const auto result = document_.load_buffer(text_.data(), text_.size());
    // Set before the error check, because line_suffix needs it for the message below. When pugixml
    // converts another encoding, its offsets refer to the converted text.
    offsets_match_text_ = result.encoding == pugi::encoding_utf8;
    if (!result) {
        throw XmlSyntaxError(path_ + line_suffix(result.offset) + ": " + result.description());
    }
    pugi::xml_node faulty;
    const auto fault = well_formedness_fault(document_, faulty);
    if (!fault.empty()) {
        throw XmlSyntaxError(where(faulty) + ": " + fault);
    }
}

std::string XmlFile::sha256() const {
    // fromRawData does not copy the bytes; the hash is finished while text_ still holds them.
    return QCryptographicHash::hash(QByteArray::fromRawData(text_.data(), static_cast<int>(text_.size())),
                                    QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

std::string XmlFile::where(const pugi::xml_node& node) const {
    return path_ + line_suffix(node.offset_debug());
}

std::string XmlFile::line_suffix(std::ptrdiff_t offset) const {
    if (!offsets_match_text_ || offset < 0 || static_cast<std::size_t>(offset) > text_.size()) {
        return {};
    }
    const auto line = 1 + std::count(text_.begin(), text_.begin() + offset, '\n');
    return " line " + std::to_string(line);
}

}  // namespace kuv
