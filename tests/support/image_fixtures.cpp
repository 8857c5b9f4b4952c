#include "support/image_fixtures.hpp"

#include <vips/vips8>

#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

namespace image_fixtures {

namespace {
void init_vips() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("quorvina-tests") != 0) throw std::runtime_error("vips did not start");
    });
}
}  // namespace

std::string image_bytes(std::string_view format, int w, int h) {
    init_vips();
    // A gradient rather than a flat colour so the encoded data has some size and structure.
    vips::VImage x = vips::VImage::xyz(w, h);
    vips::VImage img = x.extract_band(0).bandjoin(x.extract_band(1)).bandjoin(x.extract_band(0) + x.extract_band(1));
    img = img.cast(VIPS_FORMAT_UCHAR);
    void* buf = nullptr;
    size_t len = 0;
    const std::string suffix = "." + std::string(format == "jpeg" ? "jpg" : format);
    img.write_to_buffer(suffix.c_str(), &buf, &len);
    std::string out(static_cast<const char*>(buf), len);
    g_free(buf);
    return out;
}

std::string gif_bytes() {
    static const unsigned char gif[] = {
        'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0xff, 0xff, 0xff, 0, 0, 0, '!', 0xf9, 4, 1, 0, 0, 0, 0,
        ',', 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 'D', 1, 0, ';'};
    return std::string(reinterpret_cast<const char*>(gif), sizeof gif);
}

std::string broken_png_bytes() {
    std::string png = image_bytes("png", 400, 300);
    return png.substr(0, png.size() / 2);
}

std::filesystem::path write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace image_fixtures
