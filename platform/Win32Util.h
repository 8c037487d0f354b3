// Helpers the Win32 halves of the services share: UTF-8 <-> UTF-16 at the edge of
// the wide Win32 calls, and error texts in English. Only *_win32.cpp include it.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace nimbra::platform::win32 {

inline std::wstring Wide(const std::string& utf8, UINT codePage = CP_UTF8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(codePage, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(codePage, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// What the code page cannot hold becomes '?' (only the 8-bit code pages have a
// default character; UTF-8 holds everything).
inline std::string Narrow(const std::wstring& wide, UINT codePage = CP_UTF8) {
    if (wide.empty()) return {};
    const char kDefault = '?';
    const bool utf8 = codePage == CP_UTF8;
    const int n = WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                      utf8 ? nullptr : &kDefault, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        utf8 ? nullptr : &kDefault, nullptr);
    return out;
}

// `wide` in `codePage` exactly: false (out untouched) when the code page has no
// character for some of it, `unmappable` then holding the first such one. No best
// fit: a look-alike would name another file (U+00A5 becomes the separator '\\' in
// code page 932, 'a' stands in for U+0105).
inline bool NarrowExact(const std::wstring& wide, UINT codePage, std::string& out, std::wstring* unmappable = nullptr) {
    if (wide.empty()) {
        out.clear();
        return true;
    }
    // The UTF code pages hold every character and take neither the flag nor the question.
    const bool utf = codePage == CP_UTF8 || codePage == CP_UTF7;
    auto convert = [&](const wchar_t* w, int n, std::string* to) {
        BOOL usedDefault = FALSE;
        const DWORD flags = utf ? 0 : WC_NO_BEST_FIT_CHARS;
        const int size = WideCharToMultiByte(codePage, flags, w, n, nullptr, 0, nullptr, utf ? nullptr : &usedDefault);
        if (size <= 0 || usedDefault) return false;
        if (to) {
            to->assign(static_cast<std::size_t>(size), '\0');
            WideCharToMultiByte(codePage, flags, w, n, to->data(), size, nullptr, nullptr);
        }
        return true;
    };
    std::string converted;
    if (convert(wide.data(), static_cast<int>(wide.size()), &converted)) {
        out = std::move(converted);
        return true;
    }
    if (unmappable) {
        unmappable->clear();
        for (std::size_t i = 0; i < wide.size();) {
            // A character outside the BMP is a surrogate pair: asked as one.
            const bool pair = wide[i] >= 0xD800 && wide[i] <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
                              wide[i + 1] <= 0xDFFF;
            const int n = pair ? 2 : 1;
            if (!convert(wide.data() + i, n, nullptr)) {
                *unmappable = wide.substr(i, static_cast<std::size_t>(n));
                break;
            }
            i += static_cast<std::size_t>(n);
        }
    }
    return false;
}

// How many of the first `maxBytes` bytes of `text` (in `codePage`) form whole
// characters: a cut there splits no double-byte character (nor a UTF-8 sequence).
inline std::size_t WholeCharacterBytes(const std::string& text, std::size_t maxBytes, UINT codePage) {
    const std::size_t limit = text.size() < maxBytes ? text.size() : maxBytes;
    if (codePage == CP_UTF8) {
        std::size_t n = limit;
        while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
        return n;
    }
    // From the start: a lead byte takes its trail byte with it, and a trail byte may
    // look like anything ('\\' included), so the text cannot be read backwards.
    std::size_t n = 0;
    while (n < limit) {
        const std::size_t width = IsDBCSLeadByteEx(codePage, static_cast<BYTE>(text[n])) ? 2 : 1;
        if (n + width > limit) break;
        n += width;
    }
    return n;
}

// The system's text for an error code in the language `language` (a LANGID) where
// the system has it, else in its own; without the trailing line end.
inline std::string ErrorText(DWORD code, LANGID language) {
    wchar_t* text = nullptr;
    const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    DWORD n = FormatMessageW(flags, nullptr, code, language, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (n == 0) n = FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (n > 0 && text) out = Narrow(std::wstring(text, n));
    if (text) LocalFree(text);
    // The text stands inside a sentence of ours: no line end, no full stop of its own
    // (nor the ideographic one of a Japanese text).
    const std::string ideographicStop = "\xE3\x80\x82";
    for (bool trimmed = true; trimmed && !out.empty();) {
        trimmed = false;
        if (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.') {
            out.pop_back();
            trimmed = true;
        } else if (out.size() >= 3 && out.compare(out.size() - 3, 3, ideographicStop) == 0) {
            out.resize(out.size() - 3);
            trimmed = true;
        }
    }
    return out.empty() ? "error " + std::to_string(code) : out;
}

// The system's text for an error code, in English where the system has it.
inline std::string ErrorText(DWORD code) { return ErrorText(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)); }

// The same in the user's language (the language of the user's interface).
inline std::string UserErrorText(DWORD code) { return ErrorText(code, GetUserDefaultUILanguage()); }

inline HANDLE Handle(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }
inline std::intptr_t Native(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

}  // namespace nimbra::platform::win32
