// The program's Japanese message catalogue: ids and texts as the dialog shows them.
// Generated once from the product's text table; edit with care, the texts are byte-exact.
#include "MessageCatalogue.h"

namespace nimbra::res {

const CatalogueEntry kJapaneseCatalogue[] = {
    {101, u8"バージョン情報 NimbraUpdate(&A)..."},
    {500, u8"Nimbra ファームウェア アップデート"},
    {501, u8"Nimbraを１台だけUSB接続し、[アップデート]ボタンを押して下さい。"},
    {1000, u8"Nimbraがパソコンに接続されていません。NimbraをUSBでパソコンに接続してください。"},
    {1001, u8"複数のNimbraがパソコンに接続されています。Nimbraを1台だけUSB接続してください。"},
    {1003, u8"アップデート失敗(%d)"},
    {1004, u8"アップデート完了"},
    {1005, u8"アップデート処理中に終了すると、Nimbraは正常に動作しなくなります。\n終了しますか？"},
    {1006, u8"もう一度アップデートを行ってください。"},
    {1007, u8"シリアル番号取得エラー"},
    {1008, u8"ファームウェア更新の必要はありません。"},
    {1009, u8"バージョン確認エラー"},
    {1010, u8"ACアダプタ確認エラー"},
    {1011, u8"ACアダプタを接続してください。"},
    {1012, u8"このNimbraは別のアップデートが使用中です。終わるまで待ってから、もう一度アップデートを行ってください。"},
    {1200, u8"iChipファームファイルオープンエラー"},
    {1201, u8"Webファームファイルオープンエラー"},
    {1202, u8"内部バッファエラー"},
    {1203, u8"iChipバージョンのミスマッチ"},
    {2000, u8"処理前"},
    {2001, u8"ファームウェア書き換えモード"},
    {2002, u8"通信の同期その１"},
    {2003, u8"ボーレートの変更"},
    {2004, u8"通信の同期その２"},
    {2005, u8"NimbraのCPU情報取得"},
    {2006, u8"メインファームウェアの消去"},
    {2007, u8"メインファームウェアの更新中[%d/100]"},
    {2008, u8"書き込みチェック[%d/100]"},
    {2009, u8"ファームウェア書き換えモードの終了"},
    {2010, u8"メインファームウェアの更新終了"},
    {2011, u8"term値異常"},
    {2020, u8"ネットワークファームウェアの更新中[%d/%d]"},
    // This program's own additions: why the logger's port cannot be opened.
    {3000, u8"COM%dは他のプログラム（%s）が使用中です。そのプログラムを終了してください。"},
    {3001, u8"COM%dは他のプログラムが使用中です。そのプログラムを終了してください。"},
    {3002, u8"COM%dを開く権限がありません。ユーザーをグループ「%s」に追加し、ログインし直してください。"},
    {3003, u8"COM%dを開けません（%s）。"},
    // ... and why the firmware's path cannot reach the flash library.
    {3004, u8"ファームウェアファイル %s を更新ライブラリに渡せません。フォルダ名の文字「%s」は、このシステムの文字コード（%s）で表せません。その文字を含まない名前のフォルダにファイルを移してから、[アップデート]ボタンを押して下さい。"},
    // This window's own: the firmware folder, a failure's reason in words, the
    // stop asked for by closing the window, the buttons of its boxes.
    {3200, u8"理由：%s"},
    {3201, u8"記録ファイル：%s"},
    {3202, u8"メインファームウェアの書き込み後、Nimbraが待機状態を応答しません。USBケーブルとACアダプタを確かめて、もう一度アップデートを行ってください。"},
    {3203, u8"ファームウェアのフォルダを[参照...]で選ぶか、このウィンドウにドロップしてください。"},
    {3204, u8"%sにファームウェアのファイル（UpDateMng.txt、Nimbra.hex）がありません。"},
    {3205, u8"%sはフォルダではありません。"},
    {3206, u8"参照..."},
    {3207, u8"ファームウェアのフォルダを選ぶ"},
    {3208, u8"（フォルダ未選択）"},
    {3209, u8"開けないファイル：%s"},
    {3210, u8"停止中：次のブロックで書き込みを止め、ファームウェア書き換えモードを終了します。お待ちください。"},
    {3211, u8"ネットワークモジュールの転送は安全に止められないため、最後まで行ってから終了します。"},
    {3212, u8"ファームウェアのパスが長すぎます（260バイトまで）：%s"},
    {3220, u8"はい(&Y)"},
    {3221, u8"いいえ(&N)"},
    {3222, u8"OK"},
    {3299, u8"ja"},
};

const std::size_t kJapaneseCatalogueSize = sizeof kJapaneseCatalogue / sizeof kJapaneseCatalogue[0];

}  // namespace nimbra::res
