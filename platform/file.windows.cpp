#include "platform/files.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/descriptor.hpp"
#include "platform/error.windows.hpp"
#include "platform/handle.windows.hpp"
#include "platform/path.hpp"
#include "platform/windows_h.hpp"

// After <windows.h>, which these rely on.
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <share.h>
#include <sys/stat.h>

namespace platform {
namespace {

using detail::errno_error;
using windows::last_error;
using windows::LocalMemory;
using windows::UniqueHandle;

// Through the C library, whose errno values name the errors as the standard streams did;
// _O_NOINHERIT keeps the handle underneath from being inherited.
int open_descriptor(const std::filesystem::path& path, int flags) {
    return ::_wsopen(path.c_str(), flags | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, _S_IREAD | _S_IWRITE);
}

// The current user's SID in text form, for an access list that names only that user.
std::optional<std::wstring> current_user_sid() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::nullopt;
    const UniqueHandle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return std::nullopt;
    // operator new aligns for any fundamental type, which TOKEN_USER needs.
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[size]);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.get(), size, &size)) return std::nullopt;
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(buffer.get())->User.Sid, &text))
        return std::nullopt;
    const LocalMemory<wchar_t> owned(text);
    return std::wstring(owned.get());
}

// A descriptor whose protected access list grants the current user alone, inherited by
// everything made inside.
using SecurityDescriptor = LocalMemory<void>;

SecurityDescriptor owner_only_descriptor() {
    const std::optional<std::wstring> sid = current_user_sid();
    if (!sid) return nullptr;
    const std::wstring text = L"D:P(A;OICI;FA;;;" + *sid + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor,
                                                              nullptr))
        return nullptr;
    return SecurityDescriptor(descriptor);
}

}  // namespace

std::string_view executable_suffix() { return ".exe"; }

std::filesystem::path temp_directory() {
    std::wstring buffer(MAX_PATH + 1, L'\0');
    for (;;) {
        const DWORD length = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
        if (length == 0) return std::filesystem::path(L".");
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(length);
    }
    // The separator at the end goes, except where it is the root itself ("C:\").
    while (buffer.size() > 1 && (buffer.back() == L'\\' || buffer.back() == L'/') &&
           !(buffer.size() == 3 && buffer[1] == L':'))
        buffer.pop_back();
    return std::filesystem::path(buffer);
}

std::error_code create_private_directory(const std::filesystem::path& path) {
    // Without a descriptor the directory still gets made, with the default access.
    const SecurityDescriptor descriptor = owner_only_descriptor();
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
    if (!CreateDirectoryW(path.c_str(), descriptor ? &attributes : nullptr)) return last_error();
    return {};
}

std::error_code OutputFile::create(const std::filesystem::path& path) {
    const int descriptor = open_descriptor(path, _O_WRONLY | _O_CREAT | _O_TRUNC);
    if (descriptor < 0) return errno_error();
    (void)close();
    descriptor_ = descriptor;
    return {};
}

std::error_code OutputFile::write(std::string_view bytes) {
    if (!is_open()) return std::make_error_code(std::errc::bad_file_descriptor);
    while (!bytes.empty()) {
        const auto chunk = static_cast<unsigned>(std::min<std::size_t>(bytes.size(), INT_MAX));
        const int written = ::_write(descriptor_, bytes.data(), chunk);
        if (written < 0) return errno_error();
        // A full disk can show as nothing written, which would otherwise repeat for ever.
        if (written == 0) return std::make_error_code(std::errc::no_space_on_device);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::error_code OutputFile::close() {
    if (!is_open()) return {};
    if (::_close(std::exchange(descriptor_, -1)) != 0) return errno_error();
    return {};
}

int detail::open_for_reading(const std::filesystem::path& path) { return open_descriptor(path, _O_RDONLY); }

std::ptrdiff_t detail::read_descriptor(int descriptor, char* into, std::size_t size) {
    return ::_read(descriptor, into, static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX)));
}

void detail::close_descriptor(int descriptor) { ::_close(descriptor); }

}  // namespace platform
