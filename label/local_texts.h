#pragma once
// The program's fixed Chinese texts, held as code page 936 (GBK) bytes like every other text
// inside the program; they are converted only where Qt draws them.
#include <string_view>

namespace printrelay::local_texts {

inline constexpr std::string_view kCustomerCaption = "\xBF\xCD\xBB\xA7\xC3\xFB";  // 客户名
inline constexpr std::string_view kAreaCaption = "\xB5\xD8\xC7\xF8";              // 地区
inline constexpr std::string_view kAddressCaption = "\xB5\xD8\xD6\xB7";           // 地址
inline constexpr std::string_view kSupplierCaption = "\xB9\xA9\xD3\xA6\xC9\xCC";  // 供应商
inline constexpr std::string_view kPiecesPrefix = "\xB9\xB2";                     // 共
inline constexpr std::string_view kPiecesSuffix = "\xBC\xFE";                     // 件

// 没有默认选择打印机，或默认打印机不可使！
inline constexpr std::string_view kNoUsablePrinter =
    "\xC3\xBB\xD3\xD0\xC4\xAC\xC8\xCF\xD1\xA1\xD4\xF1\xB4\xF2\xD3\xA1\xBB\xFA\xA3\xAC"
    "\xBB\xF2\xC4\xAC\xC8\xCF\xB4\xF2\xD3\xA1\xBB\xFA\xB2\xBB\xBF\xC9\xCA\xB9\xA3\xA1";
// 标签打印服务程序
inline constexpr std::string_view kAppTitle =
    "\xB1\xEA\xC7\xA9\xB4\xF2\xD3\xA1\xB7\xFE\xCE\xF1\xB3\xCC\xD0\xF2";

}  // namespace printrelay::local_texts
