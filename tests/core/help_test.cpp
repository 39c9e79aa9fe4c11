// The help texts and the property catalogue as the station UI receives
// them: one datagram after the acknowledge, header "<tag> OK " and a line
// feed, then the lines. Expected bytes are written out here in full.
#include <algorithm>
#include <string>

#include "ui_fixture.h"

namespace {

// One help request and the text expected after its header.
struct HelpCase {
  const char* request;
  std::string text;  // what follows the header; empty: the header alone
};

class HelpTest : public UiFixture {
 protected:
  // Sends the request and checks for the acknowledge and one answer made of
  // the header for the tag and the given text.
  void expectAnswer(const std::string& requestText, const std::string& tag, const std::string& text) {
    // The acknowledge and the answer must be the only datagrams; the answer joins the header and
    // the text with a line feed.
    request(requestText);
    EXPECT_EQ(replies(), (Replies{tag + " ACK", tag + " OK \n" + text})) << requestText;
  }
};

// The answer to "help" with no argument, byte for byte, including the blank before the line feed
// on the interrupt line; the line-count test expects 39 lines here plus the header.
const char kOverview[] =
    "version - get version of this quorin\n"
    "reload  - reload config from file\n"
    "check target - search blank device in local network\n"
    "check generator - check if specified signal generator is ready\n"
    "check analyzer - check if specified signal analyzer is ready\n"
    "cpuid   - fetch cpu-id of embed mcu in ZR9x chip\n"
    "prepare - get mcu ready for radio test\n"
    "measure rssiA - measure radio RSSI of path A on device\n"
    "measure rssiB - measure radio RSSI of path B on device\n"
    "measure senseA - measure radio sensitivity of path A on device\n"
    "measure senseB - measure radio sensitivity of path B on device\n"
    "measure tssiA - measure radio TSSI of path A on device\n"
    "measure tssiB - measure radio TSSI of path B on device\n"
    "measure tssiChPA - measure radio TSSI of path A on device\n"
    "measure tssiChPB - measure radio TSSI of path B on device\n"
    "load - export specified file in device to this computer\n"
    "save - inject specified file in this computer to device\n"
    "start tone - start the device to send radio tone\n"
    "start spectrum - start the device to send radio spectrum\n"
    "start aging - start the device to send radio spectrum for aging\n"
    "stop tone - stop the device for sending radio tone\n"
    "stop spectrum - stop the device for sending radio spectrum\n"
    "test port - test internal data transfer in device\n"
    "test button - test button press-release\n"
    "test mesh - build mesh network with test device and aux device\n"
    "register board - save identity info of the board\n"
    "register model - save identity info of the model\n"
    "register product - save identity info of the product\n"
    "register device - save identity info of the device\n"
    "upgrade - upgrade firmware of device\n"
    "clean - clean fabrication data in device\n"
    "add - add the ip address of testing device\n"
    "interrupt - interrupt current testing task \n"
    "gpio - perform GPIO test (equivalent to 'test fac_sip type=2 start=1')\n"
    "extopen tx - perform RF switch control in TX mode (equivalent to 'test fac_sip type=3 trx=tx')\n"
    "extopen rx - perform RF switch control in RX mode (equivalent to 'test fac_sip type=3 trx=rx')\n"
    "channel A - perform RF switch control for channel A (equivalent to 'test fac_sip type=3 path=a')\n"
    "channel B - perform RF switch control for channel B (equivalent to 'test fac_sip type=3 path=b')\n"
    "bypass A/B 2/5 0/1 - perform RF switch control with path, band and bypass settings\n";

// Capture starts before the request so the console copy is caught; find is used because the
// console may carry other output around the overview.
TEST_F(HelpTest, HelpAloneSendsTheOverviewAndPrintsItOnTheConsole) {
  testing::internal::CaptureStdout();
  expectAnswer("t1 help", "t1", kOverview);
  std::string console = testing::internal::GetCapturedStdout();
  // The console receives the same overview text that goes to the station.
  EXPECT_NE(console.find(kOverview), std::string::npos);
}

// Blanks pad the command names so the dashes line up within the check group; the answer for a
// single sub-command reuses the same literal, padding included.
const char kCheckTarget[] = "check target    - 在局域网中搜索空白设备\n";
const char kCheckGenerator[] = "check generator - 检查信号发生器是否就绪\n";
const char kCheckAnalyzer[] = "check analyzer  - 检查频谱仪是否就绪\n";
const char kRssiA[] = "measure rssiA - 测试A路的射频RSSI\n";
const char kRssiB[] = "measure rssiB - 测试B路的射频RSSI\n";
const char kSenseA[] = "measure senseA - 测试A路的射频灵敏度\n";
const char kSenseB[] = "measure senseB - 测试B路的射频灵敏度\n";
const char kTssiA[] = "measure tssiA - 测试A路的射频TSSI\n";
const char kTssiB[] = "measure tssiB - 测试B路的射频TSSI\n";
const char kTssiChPA[] = "measure tssiChPA - 测试A路的射频TSSI\n";
const char kTssiChPB[] = "measure tssiChPB - 测试B路的射频TSSI\n";
// Argument and return lines are indented two blanks and always follow the line of the command they
// describe.
const char kArgFreq[] = "  参数: <频率>\n";
const char kArgFreqPower[] = "  参数: <频率> <功率>\n";
// The B-path tssi commands take this seven-argument list, while the A-path ones take frequency and
// power only, as the cases below pair them.
const char kArgTssiAll[] = "  参数: <频率> <功率> <最大增益> <初始增益> <参考code> <增益A> <增益B>\n";
const char kRetR[] = "  返回: <R值>\n";
const char kRetSense[] = "  返回: <灵敏度值>\n";
const char kRetTssi[] = "  返回: <功率> <最大增益> <初始增益> <参考code> <增益A> <增益B>\n";
const char kToneFreqBias[] = "start tone freqBias - 发送射频单音用于频偏测试\n";
const char kTonePhaseNoise[] = "start tone phaseNoise - 发送射频单音用于相噪测试\n";
const char kSpectrumFlatness[] = "start spectrum flatness - 发送射频频谱用于平台度测试\n";
const char kStartAging[] = "start aging - 发送射频频谱用于老化测试\n";
// Padded so the dash lines up with the spectrum line below it.
const char kStopTone[] = "stop tone     - 停止发送射频单音\n";
const char kStopSpectrum[] = "stop spectrum - 停止发送射频频谱\n";
const char kTestPort[] = "test port - 测试设备内部数据端口,如sdio或usb\n";
const char kTestButton[] = "test button - 测试设备外部按钮\n";
const char kTestMesh[] = "test mesh - 测试设点对点无线组网\n";
const char kRegBoard[] = "register board <板卡系列号> - 注册板卡系列号\n";
const char kRegModel[] = "register model <模块系列号> - 注册模块系列号\n";
const char kRegProduct[] = "register product <产品系列号> - 注册产品系列号\n";
const char kRegDevice[] = "register device <整机系列号> - 注册整机系列号\n";
const char kUpRom[] = "upgrade rom <url> <md5> - 升级AP固件\n";
const char kUpMcu[] = "upgrade mcu <url> <md5> - 升级MCU固件\n";
const char kUpApp[] = "upgrade app <url> <md5> - 升级AP应用软件\n";

// Concatenates lines in order, so a group answer is built from the very literals the single
// answers use and both expectations move together when one line changes.
std::string cat(std::initializer_list<const char*> lines) {
  std::string out;
  for (const char* line : lines) out += line;
  return out;
}

// Each known word gets one line and any words after it are ignored. The request word
// "cleardevicesn" is all lower case while its line shows it in mixed case.
TEST_F(HelpTest, OneCommandDescribedInChinese) {
  const HelpCase cases[] = {
      {"h help version", "version - 显示测试引擎版本\n"},
      {"h help version anything", "version - 显示测试引擎版本\n"},
      {"h help reload", "reload - 重新从文件载入测试配置\n"},
      {"h help cpuid", "cpuid - 获取ZR9x内置处理器的cpu id\n"},
      {"h help prepare", "prepare - 射频测试准备\n"},
      {"h help load", "load <内部文件名> <PC文件路径> - 读出射频接收校准文件并保存到指定路径\n"},
      {"h help save", "save <PC文件路径> - 将指定射频接收校准文件保存到设备\n"},
      {"h help clean", "clean - 清除产线生成的数据\n"},
      {"h help cleardevicesn", "clearDeviceSN - 清除整机系列号\n"},
      {"h help add", "add <设备IP地址> - 手工添加待测设备\n"},
      {"h help interrupt", "interrupt - 中断当前任务\n"},
      {"h help reset", "reset <net interface> <serial> - 通过指定网卡要求指定设备恢复出厂设置\n"},
  };
  for (const HelpCase& c : cases) expectAnswer(c.request, "h", c.text);
}

// A group word alone lists its whole group in order, and a known sub-word picks its one line,
// ignoring further words. An unknown sub-word under check or measure is named as unknown, but
// under stop, test, register or upgrade only the header comes back. Sub-words are case-sensitive,
// so "rssia" is unknown.
TEST_F(HelpTest, CommandsWithSubCommands) {
  const HelpCase cases[] = {
      {"h help check", cat({kCheckTarget, kCheckGenerator, kCheckAnalyzer})},
      {"h help check target", kCheckTarget},
      {"h help check generator", kCheckGenerator},
      {"h help check analyzer", kCheckAnalyzer},
      {"h help check analyzer extra", kCheckAnalyzer},
      {"h help check toaster", "未知检查目标 'toaster'\n"},
      {"h help measure", cat({kRssiA, kRssiB, kSenseA, kSenseB, kTssiA, kTssiB, kTssiChPA, kTssiChPB})},
      {"h help measure rssiA", cat({kRssiA, kArgFreq, kRetR})},
      {"h help measure rssiB", cat({kRssiB, kArgFreq, kRetR})},
      {"h help measure senseA", cat({kSenseA, kArgFreq, kRetSense})},
      {"h help measure senseB", cat({kSenseB, kArgFreq, kRetSense})},
      {"h help measure tssiA", cat({kTssiA, kArgFreqPower, kRetTssi})},
      {"h help measure tssiB", cat({kTssiB, kArgTssiAll, kRetTssi})},
      {"h help measure tssiChPA", cat({kTssiChPA, kArgFreqPower, kRetTssi})},
      {"h help measure tssiChPB", cat({kTssiChPB, kArgTssiAll, kRetTssi})},
      {"h help measure rssia", "未知测量目标 'rssia'\n"},
      {"h help stop", cat({kStopTone, kStopSpectrum})},
      {"h help stop tone", kStopTone},
      {"h help stop spectrum", kStopSpectrum},
      {"h help stop aging", ""},
      {"h help test", cat({kTestPort, kTestButton, kTestMesh})},
      {"h help test port", kTestPort},
      {"h help test button", kTestButton},
      {"h help test mesh", kTestMesh},
      {"h help test led", ""},
      {"h help register", cat({kRegBoard, kRegModel, kRegProduct, kRegDevice})},
      {"h help register board", kRegBoard},
      {"h help register model", kRegModel},
      {"h help register product", kRegProduct},
      {"h help register device", kRegDevice},
      {"h help register cpu", ""},
      {"h help upgrade", cat({kUpRom, kUpMcu, kUpApp})},
      {"h help upgrade rom", kUpRom},
      {"h help upgrade mcu", kUpMcu},
      {"h help upgrade app", kUpApp},
      {"h help upgrade boot", ""},
  };
  for (const HelpCase& c : cases) expectAnswer(c.request, "h", c.text);
}

// "start" takes two words after it; with fewer than both, every variant is listed.
TEST_F(HelpTest, StartNeedsBothWordsToPickOneLine) {
  // The four lines listed whenever no pair of words selects one.
  const std::string all = cat({kToneFreqBias, kTonePhaseNoise, kSpectrumFlatness, kStartAging});
  // One word or an unknown first word lists all four; "spectrum aging" has its own line that is
  // not in that list; "aging" picks its line whatever follows; a known pairing of the wrong words
  // gives only the header.
  const HelpCase cases[] = {
      {"h help start", all},
      {"h help start tone", all},
      {"h help start bogus", all},
      {"h help start tone freqBias", kToneFreqBias},
      {"h help start tone phaseNoise", kTonePhaseNoise},
      {"h help start spectrum flatness", kSpectrumFlatness},
      {"h help start spectrum aging", "start spectrum aging - 发送射频频谱用于老化测试\n"},
      {"h help start aging anything", kStartAging},
      {"h help start tone flatness", ""},
      {"h help start spectrum freqBias", ""},
      {"h help start noise floor", ""},
  };
  for (const HelpCase& c : cases) expectAnswer(c.request, "h", c.text);
}

TEST_F(HelpTest, WordsWithoutHelpTextAreNamedAsUnknown) {
  // These include words the dispatcher does serve, getprop and setprop among them, which have no
  // help text; "help" itself and the capitalised "Version" are unknown too.
  const char* const words[] = {"getprop", "setprop", "getsn",  "led",  "reboot", "gpio",
                               "extopen", "channel", "bypass", "help", "Version"};
  for (const char* word : words) {
    expectAnswer(std::string("h help ") + word, "h", std::string("未知命令 '") + word + "'\n");
  }
  // Two blanks make an empty word.
  expectAnswer("h help  check", "h", "未知命令 ''\n");
}

// A word echoed back can be nearly as long as the largest datagram; it comes
// back whole, behind a tag cut to 63 characters like every reply's.
TEST_F(HelpTest, LongWordsComeBackWhole) {
  // An 80-character tag and a 6000-character word: the tag is cut to 63 in both replies, the word
  // comes back whole.
  const std::string tag(80, 't');
  const std::string word(6000, 'w');
  request(tag + " help " + word);
  const std::string cutTag(63, 't');
  EXPECT_EQ(replies(), (Replies{cutTag + " ACK", cutTag + " OK \n未知命令 '" + word + "'\n"}));
  // The same holds for an unknown measure target.
  request("h help measure " + word);
  EXPECT_EQ(replies(), (Replies{"h ACK", "h OK \n未知测量目标 '" + word + "'\n"}));
}

// Reuses expectAnswer, since property pages come back in the same header-and-text form as help.
class PropCatalogueTest : public HelpTest {};
// One line per page, numbered in hex from 0x01 to 0x05.
const char kPageList[] =
    "属性页 0x01 - 设备属性\n"
    "属性页 0x02 - 自组网属性\n"
    "属性页 0x03 - MCU属性\n"
    "属性页 0x04 - AP属性\n"
    "属性页 0x05 - 附加业务属性\n";
// Columns are id, size, type and description, padded with blanks; the spacing is part of the
// expected bytes.
const char kPage1[] =
    "0x01  32  文本    设备系列号\n"
    "0x02  16  文本    设备型号\n"
    "0x03  1   二进制  设备类别\n"
    "0x04  32  文本    硬件版本号\n"
    "0x05  16  文本    板级序列号\n"
    "0x06  16  文本    板级型号\n";
// Entries without a size keep its column as blanks, so the type column still lines up.
const char kPage2[] =
    "0x01  4   整数    所属自组网编号\n"
    "0x02  1   二进制  所属自组网内组号（待定？）\n"
    "0x03  256 二进制  自组网通信密钥\n"
    "0x04  2   整数    自组网节点号\n"
    "0x05  2   整数    主节点号（当前设备所在网络的根节点）\n"
    "0x06  1   二进制  网络工作模式（保留未来扩展）\n"
    "0x07  1   二进制  传输策略（保留未来扩展）\n"
    "0x08  1   整数    宽带发射功率\n"
    "0x09      待定    宽带通信参数\n"
    "0x0A      待定    窄带发射功率（保留未来扩展）\n"
    "0x0B      待定    窄带通信参数（保留未来扩展）\n"
    "0x0C  4*N 整数    频点列表,频点数为N\n"
    "0x0D  1   整数    设备角色\n"
    "0x0E      整数    保留通信参数3\n"
    "0x0F      整数    保留通信参数4\n";
const char kPage3[] =
    "0x01  32  文本    固件版本号，字符串\n"
    "0x02  4   整数    本次运行编号（重启后随机生成）\n"
    "0x03  4   整数    累计运行时间（包括休眠在内）\n"
    "0x04  4   整数    累计休眠时间\n"
    "0x05  4   整数    当前系统时间\n"
    "0x06  1   二进制  当前工作模式\n"
    "0x07  1   二进制  当前设备状态\n"
    "0x08  1   整数    电源电压\n"
    "0x09  4   整数    本次运行累计发送心跳数\n"
    "0x0A  4   整数    本次运行累计宽带接收时间\n"
    "0x0B  4   整数    本次运行累计宽带发送时间\n"
    "0x0C  4   整数    本次运行累计窄带接收时间（保留未来扩展\n"
    "0x0D  4   整数    本次运行累计窄带发送时间（保留未来扩展\n"
    "0x0E  n   整数    最近宽带测量结果\n"
    "0x0F  n   整数    最近宽带监听结果\n"
    "0x10  n   整数    最近窄带测量结果（保留未来扩展）\n"
    "0x11  n   整数    最近窄带监听结果（保留未来扩展）\n"
    "0x12  4   整数    故障1发生次数\n"
    "0x13  4   整数    故障2发生次数\n"
    "0x14  4   整数    故障3发生次数\n"
    "0x15  4   整数    故障4发生次数\n"
    "0x16  4   整数    按模块划分使能log (bit0:upgrade, bit1:apc, bit2:ump, bit3:wb,bit4:uart)\n"
    "0x17  1   整数    log的系统等级(0-4)\n"
    "0x18  32  文本    硬件版本号，字符串\n"
    "0x19  16  文本    模组系列号\n"
    "0x1A  16  文本    模组型号\n"
    "0x1B  1   整数    MCU log是否上传给AP开关(0:close 1:open)\n"
    "0x1C  12  整数    cpu id\n";
// The 0x0C entry is split over two literals only for width and forms a single line; the quotes
// inside the JSON example are escaped.
const char kPage4[] =
    "0x01  32  文本    ROM版本号,字符串\n"
    "0x02  可变 文本    APP列表  JSON结构 [{\"appname\":\"version\"}, ...]\n"
    "0x03  1   二进制  上行端口(网口、Wifi、空口), 0x01 有线网口  0x02 无线网口\n"
    "0x04  1   二进制  有线网卡开关\n"
    "0x05  16  文本    作为WAN口的外部WiFi的SSID\n"
    "0x06  16  文本    作为WAN口的外部WiFi的访问密码\n"
    "0x07  1   二进制  AP热点开关\n"
    "0x08  16  文本    WIFI SSID(蓝牙也用这个名字)\n"
    "0x09  16  文本    WIFI密码\n"
    "0x0A  可变 文本    运维平台地址\n"
    "0x0B  1   整数    BLE开关\n"
    "0x0C  可变 文本    有线网口静态IP/掩码/网关/DNS, "
    "如:ip:192.168.1.199,mask:255.255.255.0,gateway:192.168.1.1,dns:223.5.5.5\n"
    "0x0D  4   整数    当前运行编号（重启后随机生成）\n"
    "0x0E  1   二进制  设备状态\n"
    "0x0F  4   整数    累计运行时间\n"
    "0x10  4   整数    当前系统时间\n"
    "0x11  4   整数    剩余磁盘空间\n"
    "0x12  4   整数    空余内存\n"
    "0x13  4   二进制  核心进程状态(每个服务用1位表示)\n"
    "0x14  1   整数    处理器平均利用率\n"
    "0x15  1   整数    网关连接云状态\n"
    "0x16  4   整数    网络上传速率\n"
    "0x17  4   整数    网络下载速率\n"
    "0x18  1   整数    AP Log广播记录等级\n"
    "0x19  1   整数    MCU Log广播记录等级\n"
    "0x81  1   整数    adb开关\n"
    "0x82  1   整数    rt开关\n"
    "0x83  可变 文本    rt服务器,多个服务器以逗号分隔\n"
    "0x84  可变 文本    RT别名\n"
    "0x85  可变 文本    RT密钥\n";
// This page uses a wider size column than the others, and every line must match that spacing.
const char kPage5[] =
    "0x01  18*8    待定    红外触发器配置(最多接入8个红外触发器)\n"
    "0x02          待定    保留业务1\n"
    "0x03          待定    保留业务2\n"
    "0x04          待定    保留业务3\n"
    "0x05  1       整数    是否启用USB打印服务\n"
    "0x06  4       整数    USB虚拟打印机IP\n";

// getprop with no page sends the page list; page numbers 1 to 5 send that page.
TEST_F(PropCatalogueTest, PageListAndPages) {
  const HelpCase cases[] = {
      {"g getprop", kPageList}, {"g getprop 1", kPage1}, {"g getprop 2", kPage2},
      {"g getprop 3", kPage3},  {"g getprop 4", kPage4}, {"g getprop 5", kPage5},
  };
  for (const HelpCase& c : cases) expectAnswer(c.request, "g", c.text);
}

// The counts a station engineer knows the texts by, as a check on the
// literals above.
TEST_F(PropCatalogueTest, LineCounts) {
  const struct {
    const char* request;
    // The header's own line feed counts as one, so "g help" is 39 overview lines plus one.
    size_t lines;  // with the header
  } cases[] = {{"g help", 40},      {"g getprop", 6},    {"g getprop 1", 7}, {"g getprop 2", 16},
               {"g getprop 3", 29}, {"g getprop 4", 31}, {"g getprop 5", 7}};
  for (const auto& c : cases) {
    request(c.request);
    Replies got = replies();
    // Exactly the acknowledge and one answer, so all the lines arrive in a single datagram.
    ASSERT_EQ(got.size(), 2u) << c.request;
    // Counting line feeds in the answer gives the line count, header included.
    EXPECT_EQ(static_cast<size_t>(std::count(got[1].begin(), got[1].end(), '\n')), c.lines) << c.request;
  }
}

TEST_F(PropCatalogueTest, AnythingButAPageNumberGetsOnlyTheAcknowledge) {
  // Only a bare decimal 1 to 5 selects a page: leading zeros, hex, trailing letters, 0, 6, a
  // letter and the empty word made by two trailing blanks all fall through.
  const char* const requests[] = {"g getprop 6",  "g getprop 0", "g getprop 01", "g getprop 0x01",
                                  "g getprop 1x", "g getprop a", "g getprop  "};
  for (const char* text : requests) {
    request(text);
    // No second datagram is sent for these, not even an error.
    EXPECT_EQ(replies(), (Replies{"g ACK"})) << text;
  }
}

}  // namespace
