// What the COM methods of a card terminal throw inside, and the guard that turns it into an
// HRESULT with error information (the terminal's ProgID as source, a German description).
#pragma once

#include <new>
#include <stdexcept>
#include <string>

#include "base/OleString.h"

#include <windows.h>

#include <oleauto.h>

namespace zev::siblings {

struct TerminalFailure {
  HRESULT code;
  OleString description;
};

// Sets the thread's error information and returns hr.
HRESULT ReportError(HRESULT hr, const OleString& description, REFIID iid, const OLECHAR* source);

OleString FromUtf8(std::string_view text);
std::string ToUtf8(OleStringView text);

// The body of every COM method of a terminal: clears the thread's error information, runs body
// (which returns the HRESULT of success) and turns what it throws into an HRESULT with error
// information.
template <typename Body> HRESULT Guarded(REFIID iid, const OLECHAR* source, Body&& body) {
  SetErrorInfo(0, nullptr);
  try {
    return body();
  } catch (const TerminalFailure& failure) {
    return ReportError(failure.code, failure.description, iid, source);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::exception& e) {
    return ReportError(E_FAIL, OLESTR("Fehler im Chipkartenleser: ") + FromUtf8(e.what()), iid, source);
  } catch (...) {
    return E_FAIL;
  }
}

} // namespace zev::siblings
