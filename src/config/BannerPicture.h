// BannerPicture: the picture of the main window (Image1), drawn rather than
// stored: a worklist card on the slate background.
#pragma once

#include <QPixmap>

inline constexpr int kBannerWidth = 313;
inline constexpr int kBannerHeight = 160;

QPixmap BannerPicture();
