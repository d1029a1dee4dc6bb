#include "suite/tk/photo.h"

#include <tcl.h>
#include <tk.h>
#include <vips/vips8>

#include <mutex>

namespace tess::tk {

namespace {

void init_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("tessavane") != 0) throw std::runtime_error("cannot start the image library");
  });
}

}  // namespace

Pixels to_pixels(const vips::VImage& image) {
  init_vips();
  vips::VImage img = image;
  if (img.interpretation() != VIPS_INTERPRETATION_sRGB)
    img = img.colourspace(VIPS_INTERPRETATION_sRGB);
  if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
  int bands = img.bands();
  if (bands > 4)
    img = img.extract_band(0, vips::VImage::option()->set("n", 4));
  else if (bands == 2)
    img = img.extract_band(0).bandjoin(
        {img.extract_band(0), img.extract_band(0), img.extract_band(1)});
  else if (bands == 1)
    img = img.bandjoin({img, img});
  Pixels p;
  p.width = img.width();
  p.height = img.height();
  p.channels = img.bands();
  size_t size = 0;
  void* mem = img.write_to_memory(&size);
  p.data.assign(static_cast<std::uint8_t*>(mem), static_cast<std::uint8_t*>(mem) + size);
  g_free(mem);
  return p;
}

std::optional<Pixels> load_pixels(const std::filesystem::path& file, int max_width, int max_height,
                                  std::string* error, LoadOptions how) {
  try {
    init_vips();
    auto img = vips::VImage::thumbnail(file.c_str(), std::max(1, max_width),
                                       vips::VImage::option()
                                           ->set("height", std::max(1, max_height))
                                           ->set("size", VIPS_SIZE_DOWN)
                                           ->set("fail_on", VIPS_FAIL_ON_ERROR)
                                           ->set("no_rotate", !how.apply_orientation));
    return to_pixels(img);
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    vips_error_clear();
    return std::nullopt;
  }
}

PhotoImage::PhotoImage(Tk& tk, int width, int height) : tk_(&tk) {
  name_ = tk.call("image", "create", "photo", "-width", width, "-height", height).str();
}

PhotoImage::PhotoImage(Tk& tk, const Pixels& pixels) : PhotoImage(tk, pixels.width, pixels.height) {
  put(pixels);
}

PhotoImage::~PhotoImage() { release(); }

void PhotoImage::release() noexcept {
  if (!tk_ || name_.empty() || Tk::current() != tk_) return;
  try {
    tk_->call("image", "delete", name_);
  } catch (...) {
    // Already gone with its interpreter.
  }
  name_.clear();
}

PhotoImage::PhotoImage(PhotoImage&& other) noexcept
    : tk_(other.tk_), name_(std::move(other.name_)) {
  other.name_.clear();
}

PhotoImage& PhotoImage::operator=(PhotoImage&& other) noexcept {
  if (this != &other) {
    release();  // not ~PhotoImage(): the members must stay alive for reuse
    tk_ = other.tk_;
    name_ = std::move(other.name_);
    other.name_.clear();
  }
  return *this;
}

int PhotoImage::width() const {
  return static_cast<int>(tk_->call("image", "width", name_).to_int());
}
int PhotoImage::height() const {
  return static_cast<int>(tk_->call("image", "height", name_).to_int());
}

void PhotoImage::blank() { tk_->call(name_, "blank"); }

void PhotoImage::put(const Pixels& p, int x, int y) { put_pixels(*tk_, name_, p, x, y); }

void put_pixels(Tk& tk, const std::string& image, const Pixels& p, int x, int y) {
  if (p.width <= 0 || p.height <= 0) return;
  if ((p.channels != 3 && p.channels != 4) || p.data.size() < static_cast<size_t>(p.width) *
                                                                  static_cast<size_t>(p.height) *
                                                                  static_cast<size_t>(p.channels))
    throw std::invalid_argument("pixel buffer does not match its size");
  tk.check_thread();
  Tcl_Interp* interp = tk.interp();
  Tk_PhotoHandle handle = Tk_FindPhoto(interp, image.c_str());
  if (!handle) throw TclError("image \"" + image + "\" does not exist");
  Tk_PhotoImageBlock block{};
  block.pixelPtr = const_cast<unsigned char*>(p.data.data());
  block.width = p.width;
  block.height = p.height;
  block.pitch = p.width * p.channels;
  block.pixelSize = p.channels;
  block.offset[0] = 0;
  block.offset[1] = 1;
  block.offset[2] = 2;
  block.offset[3] = p.channels == 4 ? 3 : 0;
  if (Tk_PhotoPutBlock(interp, handle, &block, x, y, p.width, p.height, TK_PHOTO_COMPOSITE_SET) !=
      TCL_OK)
    throw TclError(Tcl_GetStringResult(interp));
}

}  // namespace tess::tk
