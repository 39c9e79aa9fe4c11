// "help" and the property catalogue of "getprop": two read-only texts sent
// to the station UI as one datagram each, a header line "<tag> OK " followed
// by the text. The catalogue mirrors the device's property pages so that an
// engineer at the station can look up page and tag numbers for getprop and
// setprop without the device's documentation at hand.
#include <cstdio>
#include <cstring>
#include <iterator>

#include "config/bounded.h"
#include "core/commands.h"
#include "core/proxy_server.h"

namespace {

// One answer is built here. The longest texts are the overview (about 3 KB)
// and a line that echoes a token of the request, which can be nearly as long
// as the largest datagram the engine reads (6143 bytes); the buffer holds
// either in full, so nothing is ever cut. Static: the engine is
// single-threaded and allocates nothing per request.
char gHelpAnswer[kUiDatagramBuffer + 2048];

// ---- the property catalogue: page list and pages 1 to 5 ----

const char* const kPageList[] = {
    "属性页 0x01 - 设备属性\n", "属性页 0x02 - 自组网属性\n",   "属性页 0x03 - MCU属性\n",
    "属性页 0x04 - AP属性\n",   "属性页 0x05 - 附加业务属性\n",
};
const char* const kPage1[] = {
    "0x01  32  文本    设备系列号\n", "0x02  16  文本    设备型号\n",   "0x03  1   二进制  设备类别\n",
    "0x04  32  文本    硬件版本号\n", "0x05  16  文本    板级序列号\n", "0x06  16  文本    板级型号\n",
};
const char* const kPage2[] = {
    "0x01  4   整数    所属自组网编号\n",
    "0x02  1   二进制  所属自组网内组号（待定？）\n",
    "0x03  256 二进制  自组网通信密钥\n",
    "0x04  2   整数    自组网节点号\n",
    "0x05  2   整数    主节点号（当前设备所在网络的根节点）\n",
    "0x06  1   二进制  网络工作模式（保留未来扩展）\n",
    "0x07  1   二进制  传输策略（保留未来扩展）\n",
    "0x08  1   整数    宽带发射功率\n",
    "0x09      待定    宽带通信参数\n",
    "0x0A      待定    窄带发射功率（保留未来扩展）\n",
    "0x0B      待定    窄带通信参数（保留未来扩展）\n",
    "0x0C  4*N 整数    频点列表,频点数为N\n",
    "0x0D  1   整数    设备角色\n",
    "0x0E      整数    保留通信参数3\n",
    "0x0F      整数    保留通信参数4\n",
};
const char* const kPage3[] = {
    "0x01  32  文本    固件版本号，字符串\n",
    "0x02  4   整数    本次运行编号（重启后随机生成）\n",
    "0x03  4   整数    累计运行时间（包括休眠在内）\n",
    "0x04  4   整数    累计休眠时间\n",
    "0x05  4   整数    当前系统时间\n",
    "0x06  1   二进制  当前工作模式\n",
    "0x07  1   二进制  当前设备状态\n",
    "0x08  1   整数    电源电压\n",
    "0x09  4   整数    本次运行累计发送心跳数\n",
    "0x0A  4   整数    本次运行累计宽带接收时间\n",
    "0x0B  4   整数    本次运行累计宽带发送时间\n",
    "0x0C  4   整数    本次运行累计窄带接收时间（保留未来扩展\n",
    "0x0D  4   整数    本次运行累计窄带发送时间（保留未来扩展\n",
    "0x0E  n   整数    最近宽带测量结果\n",
    "0x0F  n   整数    最近宽带监听结果\n",
    "0x10  n   整数    最近窄带测量结果（保留未来扩展）\n",
    "0x11  n   整数    最近窄带监听结果（保留未来扩展）\n",
    "0x12  4   整数    故障1发生次数\n",
    "0x13  4   整数    故障2发生次数\n",
    "0x14  4   整数    故障3发生次数\n",
    "0x15  4   整数    故障4发生次数\n",
    "0x16  4   整数    按模块划分使能log (bit0:upgrade, bit1:apc, bit2:ump, bit3:wb,bit4:uart)\n",
    "0x17  1   整数    log的系统等级(0-4)\n",
    "0x18  32  文本    硬件版本号，字符串\n",
    "0x19  16  文本    模组系列号\n",
    "0x1A  16  文本    模组型号\n",
    "0x1B  1   整数    MCU log是否上传给AP开关(0:close 1:open)\n",
    "0x1C  12  整数    cpu id\n",
};
const char* const kPage4[] = {
    "0x01  32  文本    ROM版本号,字符串\n",
    "0x02  可变 文本    APP列表  JSON结构 [{\"appname\":\"version\"}, ...]\n",
    "0x03  1   二进制  上行端口(网口、Wifi、空口), 0x01 有线网口  0x02 无线网口\n",
    "0x04  1   二进制  有线网卡开关\n",
    "0x05  16  文本    作为WAN口的外部WiFi的SSID\n",
    "0x06  16  文本    作为WAN口的外部WiFi的访问密码\n",
    "0x07  1   二进制  AP热点开关\n",
    "0x08  16  文本    WIFI SSID(蓝牙也用这个名字)\n",
    "0x09  16  文本    WIFI密码\n",
    "0x0A  可变 文本    运维平台地址\n",
    "0x0B  1   整数    BLE开关\n",
    "0x0C  可变 文本    有线网口静态IP/掩码/网关/DNS, "
    "如:ip:192.168.1.199,mask:255.255.255.0,gateway:192.168.1.1,dns:223.5.5.5\n",
    "0x0D  4   整数    当前运行编号（重启后随机生成）\n",
    "0x0E  1   二进制  设备状态\n",
    "0x0F  4   整数    累计运行时间\n",
    "0x10  4   整数    当前系统时间\n",
    "0x11  4   整数    剩余磁盘空间\n",
    "0x12  4   整数    空余内存\n",
    "0x13  4   二进制  核心进程状态(每个服务用1位表示)\n",
    "0x14  1   整数    处理器平均利用率\n",
    "0x15  1   整数    网关连接云状态\n",
    "0x16  4   整数    网络上传速率\n",
    "0x17  4   整数    网络下载速率\n",
    "0x18  1   整数    AP Log广播记录等级\n",
    "0x19  1   整数    MCU Log广播记录等级\n",
    "0x81  1   整数    adb开关\n",
    "0x82  1   整数    rt开关\n",
    "0x83  可变 文本    rt服务器,多个服务器以逗号分隔\n",
    "0x84  可变 文本    RT别名\n",
    "0x85  可变 文本    RT密钥\n",
};
const char* const kPage5[] = {
    "0x01  18*8    待定    红外触发器配置(最多接入8个红外触发器)\n",
    "0x02          待定    保留业务1\n",
    "0x03          待定    保留业务2\n",
    "0x04          待定    保留业务3\n",
    "0x05  1       整数    是否启用USB打印服务\n",
    "0x06  4       整数    USB虚拟打印机IP\n",
};
// ---- help: the overview of every command ----

const char* const kOverview[] = {
    "version - get version of this quorin\n",
    "reload  - reload config from file\n",
    "check target - search blank device in local network\n",
    "check generator - check if specified signal generator is ready\n",
    "check analyzer - check if specified signal analyzer is ready\n",
    "cpuid   - fetch cpu-id of embed mcu in ZR9x chip\n",
    "prepare - get mcu ready for radio test\n",
    "measure rssiA - measure radio RSSI of path A on device\n",
    "measure rssiB - measure radio RSSI of path B on device\n",
    "measure senseA - measure radio sensitivity of path A on device\n",
    "measure senseB - measure radio sensitivity of path B on device\n",
    "measure tssiA - measure radio TSSI of path A on device\n",
    "measure tssiB - measure radio TSSI of path B on device\n",
    "measure tssiChPA - measure radio TSSI of path A on device\n",
    "measure tssiChPB - measure radio TSSI of path B on device\n",
    "load - export specified file in device to this computer\n",
    "save - inject specified file in this computer to device\n",
    "start tone - start the device to send radio tone\n",
    "start spectrum - start the device to send radio spectrum\n",
    "start aging - start the device to send radio spectrum for aging\n",
    "stop tone - stop the device for sending radio tone\n",
    "stop spectrum - stop the device for sending radio spectrum\n",
    "test port - test internal data transfer in device\n",
    "test button - test button press-release\n",
    "test mesh - build mesh network with test device and aux device\n",
    "register board - save identity info of the board\n",
    "register model - save identity info of the model\n",
    "register product - save identity info of the product\n",
    "register device - save identity info of the device\n",
    "upgrade - upgrade firmware of device\n",
    "clean - clean fabrication data in device\n",
    "add - add the ip address of testing device\n",
    "interrupt - interrupt current testing task \n",
    "gpio - perform GPIO test (equivalent to 'test fac_sip type=2 start=1')\n",
    "extopen tx - perform RF switch control in TX mode (equivalent to 'test fac_sip type=3 trx=tx')\n",
    "extopen rx - perform RF switch control in RX mode (equivalent to 'test fac_sip type=3 trx=rx')\n",
    "channel A - perform RF switch control for channel A (equivalent to 'test fac_sip type=3 path=a')\n",
    "channel B - perform RF switch control for channel B (equivalent to 'test fac_sip type=3 path=b')\n",
    "bypass A/B 2/5 0/1 - perform RF switch control with path, band and bypass settings\n",
};

struct LineList {
  const char* const* lines;
  int count;
};

template <size_t N>
constexpr LineList listOf(const char* const (&lines)[N]) {
  return LineList{lines, static_cast<int>(N)};
}

const LineList kPages[] = {listOf(kPage1), listOf(kPage2), listOf(kPage3), listOf(kPage4), listOf(kPage5)};

// ---- help: commands described by one line whatever follows them ----

struct SimpleTopic {
  const char* word;
  const char* line;
};

const SimpleTopic kSimpleTopics[] = {
    {"version", "version - 显示测试引擎版本\n"},
    {"reload", "reload - 重新从文件载入测试配置\n"},
    {"cpuid", "cpuid - 获取ZR9x内置处理器的cpu id\n"},
    {"prepare", "prepare - 射频测试准备\n"},
    {"load", "load <内部文件名> <PC文件路径> - 读出射频接收校准文件并保存到指定路径\n"},
    {"save", "save <PC文件路径> - 将指定射频接收校准文件保存到设备\n"},
    {"clean", "clean - 清除产线生成的数据\n"},
    {"cleardevicesn", "clearDeviceSN - 清除整机系列号\n"},
    {"add", "add <设备IP地址> - 手工添加待测设备\n"},
    {"interrupt", "interrupt - 中断当前任务\n"},
    {"reset", "reset <net interface> <serial> - 通过指定网卡要求指定设备恢复出厂设置\n"},
};

// ---- help: commands with sub-commands ----
// "help <word>" lists every sub-command; "help <word> <sub>" gives the line
// of that sub-command (for "measure" followed by its arguments and result).
// An unknown sub-command gets either a complaint naming it or the bare
// header, depending on the command.

struct GroupTopic {
  const char* word;
  LineList all;                     // one line per sub-command
  const char* const* subs;          // the sub-command words, in the order of `all`
  const char* const (*details)[2];  // lines that follow a sub-command's own, or null
  const char* unknownSub;           // format with the sub-command, or null: header only
};

const char* const kCheckAll[] = {
    "check target    - 在局域网中搜索空白设备\n",
    "check generator - 检查信号发生器是否就绪\n",
    "check analyzer  - 检查频谱仪是否就绪\n",
};
const char* const kCheckSubs[] = {"target", "generator", "analyzer"};

const char* const kMeasureAll[] = {
    "measure rssiA - 测试A路的射频RSSI\n",    "measure rssiB - 测试B路的射频RSSI\n",
    "measure senseA - 测试A路的射频灵敏度\n", "measure senseB - 测试B路的射频灵敏度\n",
    "measure tssiA - 测试A路的射频TSSI\n",    "measure tssiB - 测试B路的射频TSSI\n",
    "measure tssiChPA - 测试A路的射频TSSI\n", "measure tssiChPB - 测试B路的射频TSSI\n",
};
const char* const kMeasureSubs[] = {"rssiA", "rssiB", "senseA", "senseB", "tssiA", "tssiB", "tssiChPA", "tssiChPB"};
const char kArgFrequency[] = "  参数: <频率>\n";
const char kArgFrequencyPower[] = "  参数: <频率> <功率>\n";
const char kArgTssiFull[] = "  参数: <频率> <功率> <最大增益> <初始增益> <参考code> <增益A> <增益B>\n";
const char kReturnRssi[] = "  返回: <R值>\n";
const char kReturnSense[] = "  返回: <灵敏度值>\n";
const char kReturnTssi[] = "  返回: <功率> <最大增益> <初始增益> <参考code> <增益A> <增益B>\n";
const char* const kMeasureDetails[][2] = {
    {kArgFrequency, kReturnRssi},      {kArgFrequency, kReturnRssi},      {kArgFrequency, kReturnSense},
    {kArgFrequency, kReturnSense},     {kArgFrequencyPower, kReturnTssi}, {kArgTssiFull, kReturnTssi},
    {kArgFrequencyPower, kReturnTssi}, {kArgTssiFull, kReturnTssi},
};

const char* const kStopAll[] = {
    "stop tone     - 停止发送射频单音\n",
    "stop spectrum - 停止发送射频频谱\n",
};
const char* const kStopSubs[] = {"tone", "spectrum"};

const char* const kTestAll[] = {
    "test port - 测试设备内部数据端口,如sdio或usb\n",
    "test button - 测试设备外部按钮\n",
    "test mesh - 测试设点对点无线组网\n",
};
const char* const kTestSubs[] = {"port", "button", "mesh"};

const char* const kRegisterAll[] = {
    "register board <板卡系列号> - 注册板卡系列号\n",
    "register model <模块系列号> - 注册模块系列号\n",
    "register product <产品系列号> - 注册产品系列号\n",
    "register device <整机系列号> - 注册整机系列号\n",
};
const char* const kRegisterSubs[] = {"board", "model", "product", "device"};

const char* const kUpgradeAll[] = {
    "upgrade rom <url> <md5> - 升级AP固件\n",
    "upgrade mcu <url> <md5> - 升级MCU固件\n",
    "upgrade app <url> <md5> - 升级AP应用软件\n",
};
const char* const kUpgradeSubs[] = {"rom", "mcu", "app"};

static_assert(std::size(kCheckSubs) == std::size(kCheckAll) && std::size(kMeasureSubs) == std::size(kMeasureAll) &&
              std::size(kMeasureDetails) == std::size(kMeasureAll) && std::size(kStopSubs) == std::size(kStopAll) &&
              std::size(kTestSubs) == std::size(kTestAll) && std::size(kRegisterSubs) == std::size(kRegisterAll) &&
              std::size(kUpgradeSubs) == std::size(kUpgradeAll));

const GroupTopic kGroupTopics[] = {
    {"check", listOf(kCheckAll), kCheckSubs, nullptr, "未知检查目标 '%s'\n"},
    {"measure", listOf(kMeasureAll), kMeasureSubs, kMeasureDetails, "未知测量目标 '%s'\n"},
    {"stop", listOf(kStopAll), kStopSubs, nullptr, nullptr},
    {"test", listOf(kTestAll), kTestSubs, nullptr, nullptr},
    {"register", listOf(kRegisterAll), kRegisterSubs, nullptr, nullptr},
    {"upgrade", listOf(kUpgradeAll), kUpgradeSubs, nullptr, nullptr},
};

// ---- help: "start", whose sub-commands take two words ----

const char* const kStartAll[] = {
    "start tone freqBias - 发送射频单音用于频偏测试\n",
    "start tone phaseNoise - 发送射频单音用于相噪测试\n",
    "start spectrum flatness - 发送射频频谱用于平台度测试\n",
    "start aging - 发送射频频谱用于老化测试\n",
};

struct StartTopic {
  const char* kind;
  const char* variant;  // null: any second word
  const char* line;
};

const StartTopic kStartTopics[] = {
    {"tone", "freqBias", kStartAll[0]},     {"tone", "phaseNoise", kStartAll[1]},
    {"spectrum", "flatness", kStartAll[2]}, {"spectrum", "aging", "start spectrum aging - 发送射频频谱用于老化测试\n"},
    {"aging", nullptr, kStartAll[3]},
};

// ---- building the answer ----

// Starts the answer with the header "<tag> OK " and a line feed; returns
// its length so callers can tell where the text proper begins.
size_t beginAnswer(ProxyServer* server) {
  return formatText(gHelpAnswer, sizeof(gHelpAnswer), "%s OK \n", server->requestSession);
}

void appendLines(const char* const* lines, int count) {
  for (int i = 0; i < count; ++i) appendText(gHelpAnswer, lines[i]);
}

void appendList(LineList list) { appendLines(list.lines, list.count); }

void sendAnswer(ProxyServer* server) { sendUiResponse(server, gHelpAnswer); }

void describeGroup(const GroupTopic& topic, char** tokens, int count) {
  if (count == 3) {
    appendList(topic.all);
    return;
  }
  for (int i = 0; i < topic.all.count; ++i) {
    if (strcmp(tokens[3], topic.subs[i]) != 0) continue;
    appendText(gHelpAnswer, topic.all.lines[i]);
    if (topic.details != nullptr) appendLines(topic.details[i], 2);
    return;
  }
  if (topic.unknownSub != nullptr) {
    appendFormat(gHelpAnswer, sizeof(gHelpAnswer), topic.unknownSub, tokens[3]);
  }
}

void describeStart(char** tokens, int count) {
  if (count < 5) {
    appendList(listOf(kStartAll));
    return;
  }
  for (const StartTopic& topic : kStartTopics) {
    if (strcmp(tokens[3], topic.kind) != 0) continue;
    if (topic.variant != nullptr && strcmp(tokens[4], topic.variant) != 0) continue;
    appendText(gHelpAnswer, topic.line);
    return;
  }
}

void describeCommand(char** tokens, int count) {
  const char* word = tokens[2];
  for (const SimpleTopic& topic : kSimpleTopics) {
    if (strcmp(word, topic.word) == 0) {
      appendText(gHelpAnswer, topic.line);
      return;
    }
  }
  for (const GroupTopic& topic : kGroupTopics) {
    if (strcmp(word, topic.word) == 0) {
      describeGroup(topic, tokens, count);
      return;
    }
  }
  if (strcmp(word, "start") == 0) {
    describeStart(tokens, count);
    return;
  }
  appendFormat(gHelpAnswer, sizeof(gHelpAnswer), "未知命令 '%s'\n", word);
}

}  // namespace

void handleHelpRequest(ProxyServer* server, char** tokens, int count) {
  size_t header = beginAnswer(server);
  if (count < 3) {
    appendList(listOf(kOverview));
    // The overview is also meant for whoever watches the engine's console.
    fputs(gHelpAnswer + header, stdout);
  } else {
    describeCommand(tokens, count);
  }
  sendAnswer(server);
}

void handlePropCatalogue(ProxyServer* server, char** tokens, int count) {
  if (count < 3) {
    beginAnswer(server);
    appendList(listOf(kPageList));
    sendAnswer(server);
    return;
  }
  // Only the page numbers as written in the page list; "01" or "0x01" are
  // not pages and get no answer beyond the acknowledge.
  const char* page = tokens[2];
  if (page[0] < '1' || page[0] > '5' || page[1] != '\0') return;
  beginAnswer(server);
  appendList(kPages[page[0] - '1']);
  sendAnswer(server);
}
