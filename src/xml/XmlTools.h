// The module's three DOM operations: create a document configured the same way every time, load
// one from text with a readable parse error, and set the text of a named child element. libxml2
// is the DOM here; a Windows build puts MSXML behind the same declarations.
//
// Errors: svCOM::Error(E_OUTOFMEMORY, "Failed to create MSXML Document") when no document can be
// made; for text that is not well-formed (or not namespace-well-formed), svCOM::Error with
// 0xC00CE000 | libxml2's error number - the range of the platform DOM's parse errors - and
// "Error loading XML: <first line of the reason> at Line: %d Column: %d.", or
// svCOM::Error(E_NOINTERFACE, "No ParseError Interface") when the parser gave no reason. These
// carry the source "XmlTools" and a line number. Any other DOM failure throws _com_error.
//
// Documents never load external entities or DTDs and never touch the network.
#pragma once

#include <optional>

#include <windows.h>

#include <oleauto.h>

#include "errors/Bstr.h"
#include "xml/XmlDocument.h"
#include "xml/XmlElement.h"

namespace zev::xml {

// The host part of the two banking namespaces, a configuration value of this implementation. Their
// paths are fixed: hosts' XPath queries name the whole URIs.
#define ZEV_XML_SCHEMA_ROOT "http://schemas.example.org"

// The prefixes an XPath in SetChildText may use.
inline constexpr char kEncryptionNamespace[] = "http://www.w3.org/2001/04/xmlenc#";
inline constexpr char kTypesNamespace[] = ZEV_XML_SCHEMA_ROOT "/spec/xmlschema/4.0/final/types";
inline constexpr char kTransactionsNamespace[] = ZEV_XML_SCHEMA_ROOT "/spec/xmlschema/4.0/final/transactions";

// An empty document.
XmlDocument CreateXmlDocument();

// The document of an XML text; nothing (and a trace line) for a null or empty text.
std::optional<XmlDocument> LoadXML(BSTR xml);

// The child of parent selected by name as an XPath (prefixes enc, fintstype, trans), created and
// appended when there is none - in the namespace of its prefix for those three, in no namespace
// otherwise - with its text replaced by text (up to its first zero character).
XmlElement SetChildText(const XmlElement& parent, const char* name, Bstr text);
// As above; text is converted with the thread's ANSI code page.
XmlElement SetChildText(const XmlElement& parent, const char* name, const char* text);

} // namespace zev::xml
