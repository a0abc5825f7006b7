#pragma once
// Where the compiled-in pictures are found (link the `assets` library).
namespace printrelay {
inline constexpr const char* kIconResource = ":/assets/icon.png";              // 32 x 32, with alpha
inline constexpr const char* kBackgroundResource = ":/assets/background.png";  // 368 x 291 grid
inline constexpr const char* kLogoResource = ":/assets/logo.jpg";              // 133 x 136, progressive
inline constexpr const char* kWindowPictureResource = ":/assets/window.png";   // 443 x 488
}  // namespace printrelay
