// The library's own string table: its caption and the texts of the exchanges' status numbers
// (dialogue.h), which the log names by number.
#include "win/module.h"

namespace {
const winplat::ResourceString kStrings[] = {
    {1, "メール送信"},
    {2, "スレッド作成失敗"},
    {3, "ソケット初期化失敗"},
    {4, "ホストとの接続に失敗"},
    {5, "POPサーバとの接続に失敗"},
    {6, "SMTPサーバとの接続に失敗"},
    {7, "POPｻｰﾊﾞとの通信に失敗しました。"},
    {8, "ﾕｰｻﾞ名が正しくありません。"},
    {9, "ﾊﾟｽﾜｰﾄﾞが正しくありません。"},
    {10, "POPｻｰﾊﾞとの通信が正常終了しました。"},
    {11, "ｿｹｯﾄを作成できません。"},
    {12, "WinSockのﾊﾞｰｼﾞｮﾝが適合しません。"},
    {13, "ﾛｰｶﾙのﾏｼﾝ名が取得できません。"},
    {16, "ﾎｽﾄ情報が取得できませんでした。"},
    {17, "ｿｹｯﾄを作成できませんでした。"},
    {18, "ｻｰﾊﾞに接続できませんでした。"},
    {19, "SMTPｻｰﾊﾞとの通信に失敗しました。"},
    {20, "SMTPｺﾏﾝﾄﾞが失敗しました。(%s)\n"},
    {21, "SMTPｻｰﾊﾞとの通信が正常終了しました。"},
};
}  // namespace

PORTWISE_RESOURCES(kStrings, nullptr)
