#pragma once

#include <pugixml.hpp>

#include <cstddef>
#include <string>

namespace kuv {

// A whole XML file read into memory and parsed, for the configuration readers of this layer. The readers only
// look at the root element and the two levels below it.
class XmlFile {
  public:
    // Reads and parses the file at `path` (UTF-8). Fails with FileNotFoundError when nothing is at `path`,
    // IoError when it cannot be read, and XmlSyntaxError when it is not well-formed XML; each names the file.
    explicit XmlFile(const std::string& path);

    XmlFile(const XmlFile&) = delete;
    XmlFile& operator=(const XmlFile&) = delete;

    const std::string& path() const { return path_; }
    // SHA-256 (lower-case hexadecimal) of the file's bytes as they were read.
    std::string sha256() const;
    pugi::xml_node root() const { return document_.document_element(); }

    // "{path} line {n}" for a node of this file, or just the path when the line is not known.
    std::string where(const pugi::xml_node& node) const;

  private:
    std::string line_suffix(std::ptrdiff_t offset) const;

    std::string path_;
    std::string text_;
    bool offsets_match_text_ = false;  // pugixml's offsets are into the text only when it was UTF-8
    pugi::xml_document document_;
};

}  // namespace kuv
