/*
 * Turns the flash library's English failure reason into Japanese, one clause at a time.
 * ReasonInJapanese splits the reason at "; ". Clause tries each Form from Forms() in order and
 * builds the text from the first pattern that matches the whole clause. Noun swaps the library's
 * command, step and record names, and some forms call Clause again on a captured tail, so clauses
 * can nest. Text that no form matches, and names Noun does not know, stay English;
 * ReasonInRunLanguage applies all this only under the Japanese catalogue.
 */
#include "common/ReasonWords.h"

#include <regex>
#include <string_view>
#include <vector>

#include "common/AppHelpers.h"

namespace nimbra {
namespace {

// The library's names of its commands, steps and records.
std::string Noun(const std::string& english) {
    // Keys are compared with the whole captured text, so a name appears bare, with a leading "the"
    // or with "step" as different forms capture it (for example "internal error during (.+?)"
    // keeps the "the"), and several keys map to the same Japanese.
    static const std::pair<std::string_view, std::string_view> kNouns[] = {
        {"erase", "消去"},
        {"the erase", "消去"},
        {"silicon-signature", "CPU情報取得"},
        {"the silicon-signature step", "CPU情報取得"},
        {"silicon-signature step", "CPU情報取得"},
        {"baud-rate change", "ボーレートの変更"},
        {"the baud-rate change", "ボーレートの変更"},
        {"programming", "書き込み"},
        {"verify", "書き込みチェック"},
        {"the firmware file check", "ファームウェアファイルの確認"},
        {"opening the port", "ポートを開く処理"},
        {"the bridge check", "ブリッジの確認"},
        {"boot-mode entry", "ブートモードへの移行"},
        {"the synchronisation", "同期"},
        {"leaving boot mode", "ブートモードの終了"},
        {"the argument checks", "引数の確認"},
        {"extended segment address", "拡張セグメントアドレス"},
        {"start segment address", "開始セグメントアドレス"},
        {"extended linear address", "拡張リニアアドレス"},
        {"start linear address", "開始リニアアドレス"},
    };
    // Linear scan for an exact key; the first equal entry wins.
    for (const auto& [en, ja] : kNouns)
        if (english == en) return std::string(ja);
    // A name not in the table is returned unchanged, in English, inside the otherwise Japanese
    // sentence.
    return english;
}

// Declared ahead because the form builders below call it on captured sub-clauses, such as the tail
// of "bad argument: ..." or of "... line N: ...".
std::string Clause(const std::string& clause);

// One form of clause: the English pattern, and what its fields become. `make`
// receives the match; its fields are kept, named through Noun, or are clauses
// of their own.
struct Form {
    // Used with regex_match, so it must cover the whole clause, not just a part of it.
    std::regex pattern;
    // A plain function pointer is enough because every builder is a capture-less lambda, which
    // converts to one.
    std::string (*make)(const std::smatch& m);
};

// Text of capture group i; a group that took no part in the match gives an empty string.
std::string F(const std::smatch& m, int i) { return m[i].str(); }

// The order of the list decides which form a clause takes when several could match it.
const std::vector<Form>& Forms() {
    using M = const std::smatch&;
    // Built once by this immediately called lambda; a function-local static is initialised on
    // first use and only once, even across threads.
    static const std::vector<Form> forms = [] {
        std::vector<Form> f;
        // Each pattern is compiled once here, not on every clause.
        auto add = [&f](const char* re, std::string (*make)(M)) { f.push_back({std::regex(re), make}); };
        // Clauses that qualify the one before them.
        add(R"((.+): the flash is untouched)", [](M m) { return Clause(F(m, 1)) + "。フラッシュは書き換えていません"; });
        // Forms without capture groups ignore the match and return a fixed sentence.
        add(R"(the flash is erased or partly written: run the update again)",
            [](M) { return std::string("フラッシュは消去されたか、一部だけ書き込まれています。もう一度アップデートを行ってください"); });
        add(R"(boot mode could not be left \(the port cannot be reached\): unplug the logger)",
            [](M) { return std::string("ブートモードを解除できませんでした（ポートに届きません）。NimbraのUSBケーブルを抜いてください"); });
        add(R"(boot mode could not be left \(a bridge line write failed\): unplug the logger)",
            [](M) { return std::string("ブートモードを解除できませんでした（ブリッジの信号線を設定できません）。NimbraのUSBケーブルを抜いてください"); });
        // This and the next form are fixed sentences, often left as the tail after a "; " in the
        // library's reason.
        add(R"(a second attempt left it)", [](M) { return std::string("2回目の試みでブートモードを解除しました"); });
        add(R"(the target was not touched)", [](M) { return std::string("Nimbraには触れていません"); });
        // Boot mode, synchronisation and the commands of the boot loader.
        add(R"(a bridge line write failed while entering boot mode \(step (\d+)\))",
            [](M m) { return "ブートモードに入る途中で、ブリッジの信号線を設定できませんでした（ステップ" + F(m, 1) + "）"; });
        add(R"(a bridge line write failed while leaving boot mode \(step (\d+)\))",
            [](M m) { return "ブートモードを終える途中で、ブリッジの信号線を設定できませんでした（ステップ" + F(m, 1) + "）"; });
        add(R"(the boot loader did not announce itself after boot-mode entry \(step (\d+)\))",
            [](M m) { return "ブートモードに入った後、ブートローダーが応答しませんでした（ステップ" + F(m, 1) + "）"; });
        add(R"(the synchronisation could not be sent at step (\d+) \((\d+) baud\))",
            [](M m) { return "ステップ" + F(m, 1) + "（" + F(m, 2) + "ボー）で同期信号を送れませんでした"; });
        add(R"(stopped on request at the synchronisation of step (\d+) \((\d+) baud\))",
            [](M m) { return "要求により、ステップ" + F(m, 1) + "（" + F(m, 2) + "ボー）の同期で中断しました"; });
        add(R"(the boot loader did not answer the synchronisation at step (\d+) \((\d+) baud\))",
            [](M m) { return "ステップ" + F(m, 1) + "（" + F(m, 2) + "ボー）の同期に、ブートローダーが応答しませんでした"; });
        // Trace: "stopped on request before the silicon-signature step (step 4)" gives group 1
        // "silicon-signature step", which Noun turns into "CPU情報取得", so the result is
        // "要求により、CPU情報取得の前で中断しました（ステップ4）".
        add(R"(stopped on request before the (.+?) \(step (\d+)\))",
            [](M m) { return "要求により、" + Noun(F(m, 1)) + "の前で中断しました（ステップ" + F(m, 2) + "）"; });
        // The greedy group takes everything between "the " and " command", for example "baud-rate
        // change", which is a Noun key.
        add(R"(the (.+) command could not be sent \(step (\d+)\))",
            [](M m) { return Noun(F(m, 1)) + "のコマンドを送れませんでした（ステップ" + F(m, 2) + "）"; });
        add(R"(no valid answer to the (.+) command \(step (\d+)\))",
            [](M m) { return Noun(F(m, 1)) + "のコマンドに正しい応答がありませんでした（ステップ" + F(m, 2) + "）"; });
        add(R"(the boot loader refused the (.+) command \(step (\d+)\))",
            [](M m) { return "ブートローダーが" + Noun(F(m, 1)) + "のコマンドを拒否しました（ステップ" + F(m, 2) + "）"; });
        // Programming and verify, block by block.
        add(R"((.+) cannot be opened for (programming|verify))",
            [](M m) { return F(m, 1) + "を" + Noun(F(m, 2)) + "のために開けません"; });
        add(R"(no memory for the image)", [](M) { return std::string("イメージを読み込むメモリーがありません"); });
        add(R"((.+) holds more blocks than the flash)",
            [](M m) { return F(m, 1) + "はフラッシュに収まるより多くのブロックを含んでいます"; });
        // The alternation captures the word itself, and that word then goes through Noun:
        // "programming" becomes "書き込み" and "verify" becomes "書き込みチェック".
        add(R"(the (programming|verify) command for block (\d+) could not be sent)",
            [](M m) { return "ブロック" + F(m, 2) + "の" + Noun(F(m, 1)) + "コマンドを送れませんでした"; });
        add(R"(no valid answer to the (programming|verify) command for block (\d+))",
            [](M m) { return "ブロック" + F(m, 2) + "の" + Noun(F(m, 1)) + "コマンドに正しい応答がありませんでした"; });
        add(R"((programming|verify) refused at block (\d+))",
            [](M m) { return "ブロック" + F(m, 2) + "で" + Noun(F(m, 1)) + "を拒否されました"; });
        add(R"(a data frame of block (\d+) could not be sent)",
            [](M m) { return "ブロック" + F(m, 1) + "のデータを送れませんでした"; });
        // This form differs from the one above only in its ending; because each form must match
        // the whole clause, neither can take the other's text.
        add(R"(a data frame of block (\d+) could not be sent for verify)",
            [](M m) { return "書き込みチェックのため、ブロック" + F(m, 1) + "のデータを送れませんでした"; });
        add(R"(no valid final status for block (\d+))",
            [](M m) { return "ブロック" + F(m, 1) + "の最後の状態に正しい応答がありませんでした"; });
        add(R"(no valid answer to a data frame of block (\d+))",
            [](M m) { return "ブロック" + F(m, 1) + "のデータに正しい応答がありませんでした"; });
        add(R"(no valid answer to a verify data frame of block (\d+))",
            [](M m) { return "ブロック" + F(m, 1) + "の書き込みチェックのデータに正しい応答がありませんでした"; });
        add(R"(a data frame of block (\d+) was refused)",
            [](M m) { return "ブロック" + F(m, 1) + "のデータを拒否されました"; });
        add(R"(the target refused to finish block (\d+))",
            [](M m) { return "ブロック" + F(m, 1) + "の書き込みの完了を拒否されました"; });
        add(R"((programming|verify) cancelled at block (\d+))",
            [](M m) { return "ブロック" + F(m, 2) + "で" + Noun(F(m, 1)) + "を中止しました"; });
        add(R"(the flash differs from the image at block (\d+))",
            [](M m) { return "ブロック" + F(m, 1) + "でフラッシュの内容がイメージと違います"; });
        // The arguments, the port and the bridge.
        add(R"(bad argument: (.+))", [](M m) { return "引数の誤り: " + Clause(F(m, 1)); });
        add(R"(no firmware file named)", [](M) { return std::string("ファームウェアファイルの指定がありません"); });
        add(R"(the firmware path is longer than (\d+) bytes)",
            [](M m) { return "ファームウェアのパスが" + F(m, 1) + "バイトを超えています"; });
        add(R"(port number (\d+) is above 255)", [](M m) { return "ポート番号" + F(m, 1) + "が255を超えています"; });
        add(R"(no bridge product string given)", [](M) { return std::string("ブリッジの製品名の指定がありません"); });
        add(R"(no bridge serial number given)", [](M) { return std::string("ブリッジのシリアル番号の指定がありません"); });
        add(R"((.+): the name ends neither in hex nor in bin)",
            [](M m) { return F(m, 1) + ": 名前の末尾がhexでもbinでもありません"; });
        // The file or port name in group 1 is kept as it is, and only the step number moves into
        // the parentheses.
        add(R"((.+) is held by another program at the reopen at 115200 baud \(step (\d+)\))",
            [](M m) { return "115200ボーで開き直すとき（ステップ" + F(m, 2) + "）、" + F(m, 1) + "を他のプログラムが使用中でした"; });
        add(R"((.+) is held by another program)", [](M m) { return F(m, 1) + "を他のプログラムが使用中です"; });
        // The trailing ": reason" is optional, so the parentheses are added only when m[3].matched
        // shows that it was present.
        add(R"((.+) cannot be opened at the reopen at 115200 baud \(step (\d+)\)(?:: (.+))?)", [](M m) {
            return "115200ボーで開き直すとき（ステップ" + F(m, 2) + "）、" + F(m, 1) + "を開けませんでした" +
                   (m[3].matched ? "（" + F(m, 3) + "）" : std::string());
        });
        add(R"(the USB product string of the bridge on (.+) cannot be read)",
            [](M m) { return F(m, 1) + "のブリッジのUSB製品名を読み取れません"; });
        add(R"(the USB serial number of the bridge on (.+) cannot be read)",
            [](M m) { return F(m, 1) + "のブリッジのUSBシリアル番号を読み取れません"; });
        // The lazy group 1 ends at the first " is not the expected one: ", and the greedy group 2
        // runs to the last ", expected ".
        add(R"(the bridge on (.+?) is not the expected one: (.+), expected (.+))",
            [](M m) { return F(m, 1) + "のブリッジは想定のものではありません: " + F(m, 2) + "（想定: " + F(m, 3) + "）"; });
        // The lazy group ends at the first ": ", so a system text that itself holds colons stays
        // whole in group 2; for example "the argument checks" becomes "引数の確認" through Noun.
        add(R"(internal error during (.+?): (.+))",
            [](M m) { return Noun(F(m, 1)) + "の途中で内部エラーが起きました: " + F(m, 2); });
        add(R"(internal error: (.+))", [](M m) { return "内部エラーが起きました: " + F(m, 1); });
        // The firmware file and its image.
        add(R"((.+) line (\d+): (.+))", [](M m) { return F(m, 1) + "の" + F(m, 2) + "行目: " + Clause(F(m, 3)); });
        add(R"(longer than (\d+) characters)", [](M m) { return F(m, 1) + "文字を超えています"; });
        add(R"(a character that is not a hex digit)", [](M) { return std::string("16進数の数字でない文字があります"); });
        add(R"(bad checksum)", [](M) { return std::string("チェックサムが正しくありません"); });
        add(R"(too short for a record)", [](M) { return std::string("レコードとしては短すぎます"); });
        // The record name goes through Noun: "extended linear address record with byte count 4 (2
        // expected)" becomes "拡張リニアアドレスのレコードのバイト数が4です（2のはずです）".
        add(R"((.+) record with byte count (\d+) \((\d+) expected\))",
            [](M m) { return Noun(F(m, 1)) + "のレコードのバイト数が" + F(m, 2) + "です（" + F(m, 3) + "のはずです）"; });
        add(R"(byte count (\d+) runs past the end of the line)",
            [](M m) { return "バイト数" + F(m, 1) + "が行の終わりを超えています"; });
        add(R"(the record holds (\d+) data bytes, its byte count says (\d+))",
            [](M m) { return "レコードのデータは" + F(m, 1) + "バイトですが、バイト数は" + F(m, 2) + "です"; });
        // The address is copied as written, with its 0x prefix and hex digits unchanged.
        add(R"(data at (0x[0-9A-Fa-f]+) lies outside the (\d+) MiB image)",
            [](M m) { return F(m, 1) + "のデータが" + F(m, 2) + " MiBのイメージの外にあります"; });
        add(R"(data at (0x[0-9A-Fa-f]+) lies beyond the (\d+) KiB flash)",
            [](M m) { return F(m, 1) + "のデータが" + F(m, 2) + " KiBのフラッシュを超えています"; });
        // The record type keeps the library's hex digits.
        add(R"(unknown record type ([0-9A-Fa-f]+))", [](M m) { return "不明なレコード種別" + F(m, 1) + "です"; });
        add(R"((.+): no data)", [](M m) { return F(m, 1) + ": データがありません"; });
        add(R"((.+): no end-of-file record \(the file may be cut short\))",
            [](M m) { return F(m, 1) + ": 終了レコードがありません（ファイルが途中で切れている可能性があります）"; });
        add(R"((.+): out of memory)", [](M m) { return F(m, 1) + ": メモリーが足りません"; });
        add(R"((.+) is larger than (\d+) MiB)", [](M m) { return F(m, 1) + "が" + F(m, 2) + " MiBを超えています"; });
        add(R"((.+) holds (\d+) bytes, more than the (\d+) KiB flash)",
            [](M m) { return F(m, 1) + "は" + F(m, 2) + "バイトで、" + F(m, 3) + " KiBのフラッシュを超えています"; });
        add(R"((.+) is not a regular file)", [](M m) { return F(m, 1) + "は通常のファイルではありません"; });
        // Both this form and the general "cannot be written: (.+)" form below match this clause
        // whole; this one must stay first, since the first match in the list is taken.
        add(R"((.+) cannot be written: a folder stands at its name)",
            [](M m) { return F(m, 1) + "を書けません: 同じ名前のフォルダーがあります"; });
        add(R"((.+) is a system folder, and the image cannot go to the cache either: (.+))",
            [](M m) { return F(m, 1) + "はシステムのフォルダーで、イメージをキャッシュに置くこともできません: " + F(m, 2); });
        // The system's reason in parentheses and the cache's reason after the colon are both kept
        // in the system's own words.
        add(R"((.+) cannot be written \((.+)\), and the image cannot go to the cache either: (.+))", [](M m) {
            return F(m, 1) + "に書けず（" + F(m, 2) + "）、イメージをキャッシュに置くこともできません: " + F(m, 3);
        });
        add(R"((.+) cannot be written: (.+))", [](M m) { return F(m, 1) + "を書けません: " + F(m, 2); });
        // This general form comes late; the optional ": reason" is added only when m[2].matched
        // shows it was present.
        add(R"((.+) cannot be opened(?:: (.+))?)",
            [](M m) { return F(m, 1) + "を開けません" + (m[2].matched ? ": " + F(m, 2) : std::string()); });
        add(R"((.+) cannot be read: (.+))", [](M m) { return F(m, 1) + "を読めません: " + F(m, 2); });
        return f;
    }();
    return forms;
}

// Tries the forms in list order and stops at the first whole match; a clause that no form matches
// comes back unchanged, in English.
std::string Clause(const std::string& clause) {
    std::smatch m;
    for (const Form& form : Forms())
        if (std::regex_match(clause, m, form.pattern)) return form.make(m);
    return clause;
}

}  // namespace

// Turns each non-empty clause through Clause and joins them with "。"; for example "a; ; b" gives
// Clause("a") + "。" + Clause("b"), and an empty reason gives an empty string.
std::string ReasonInJapanese(const std::string& reason) {
    std::string out;
    std::size_t from = 0;
    // The test is "<=" so that the tail after the last separator is still visited once; when a
    // reason ends in "; ", that tail is empty and is skipped.
    while (from <= reason.size()) {
        const std::size_t end = reason.find("; ", from);
        const std::string clause = reason.substr(from, end == std::string::npos ? std::string::npos : end - from);
        if (!clause.empty()) out += (out.empty() ? "" : "。") + Clause(clause);
        if (end == std::string::npos) break;
        // Skips both characters of the "; " separator.
        from = end + 2;
    }
    return out;
}

std::string ReasonInRunLanguage(const std::string& reason) {
    // An empty reason returns before the catalogue lookup; the Japanese wording is used only when
    // catalogue message 3299 reads exactly "ja".
    if (reason.empty() || LoadMessage(3299) != "ja") return reason;
    return ReasonInJapanese(reason);
}

}  // namespace nimbra
