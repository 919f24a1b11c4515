// The operating system's own error texts (strerror), which the program passes on inside its
// messages. In a Chinese page the cause is said in the page's language, the system's words after
// it in brackets, so the text can still be searched for.
import type { Language } from './languages';

type Cause = Readonly<Record<Exclude<Language, 'en'>, string>>;

const causes: Readonly<Record<string, Cause>> = {
  'Operation not permitted': { 'zh-CN': '不允许此操作', 'zh-TW': '不允許此操作' },
  'No such file or directory': { 'zh-CN': '文件或文件夹不存在', 'zh-TW': '檔案或資料夾不存在' },
  'No such process': { 'zh-CN': '进程不存在', 'zh-TW': '程序不存在' },
  'Input/output error': { 'zh-CN': '读写出错', 'zh-TW': '讀寫出錯' },
  'No such device or address': { 'zh-CN': '设备或地址不存在', 'zh-TW': '裝置或位址不存在' },
  'Argument list too long': { 'zh-CN': '参数过长', 'zh-TW': '參數過長' },
  'Exec format error': { 'zh-CN': '不是可运行的程序格式', 'zh-TW': '不是可執行的程式格式' },
  'Resource temporarily unavailable': { 'zh-CN': '资源暂时不可用', 'zh-TW': '資源暫時無法使用' },
  'Cannot allocate memory': { 'zh-CN': '内存不足', 'zh-TW': '記憶體不足' },
  'Permission denied': { 'zh-CN': '没有权限', 'zh-TW': '沒有權限' },
  'Device or resource busy': { 'zh-CN': '设备或资源正忙', 'zh-TW': '裝置或資源忙碌中' },
  'File exists': { 'zh-CN': '文件已存在', 'zh-TW': '檔案已存在' },
  'Invalid cross-device link': { 'zh-CN': '不能跨文件系统移动', 'zh-TW': '無法跨檔案系統移動' },
  'No such device': { 'zh-CN': '设备不存在', 'zh-TW': '裝置不存在' },
  'Not a directory': { 'zh-CN': '不是文件夹', 'zh-TW': '不是資料夾' },
  'Is a directory': { 'zh-CN': '是文件夹', 'zh-TW': '是資料夾' },
  'Invalid argument': { 'zh-CN': '参数无效', 'zh-TW': '參數無效' },
  'Too many open files': { 'zh-CN': '打开的文件过多', 'zh-TW': '開啟的檔案過多' },
  'Text file busy': { 'zh-CN': '程序文件正在使用中', 'zh-TW': '程式檔案正在使用中' },
  'File too large': { 'zh-CN': '文件过大', 'zh-TW': '檔案過大' },
  'No space left on device': { 'zh-CN': '磁盘空间不足', 'zh-TW': '磁碟空間不足' },
  'Read-only file system': { 'zh-CN': '文件系统只读', 'zh-TW': '檔案系統為唯讀' },
  'Broken pipe': { 'zh-CN': '连接已中断', 'zh-TW': '連線已中斷' },
  'File name too long': { 'zh-CN': '文件名过长', 'zh-TW': '檔名過長' },
  'Directory not empty': { 'zh-CN': '文件夹不为空', 'zh-TW': '資料夾不是空的' },
  'Too many levels of symbolic links': { 'zh-CN': '符号链接层级过多', 'zh-TW': '符號連結層級過多' },
  'Disk quota exceeded': { 'zh-CN': '超出磁盘配额', 'zh-TW': '超出磁碟配額' },
  'Address already in use': { 'zh-CN': '地址已被占用', 'zh-TW': '位址已被佔用' },
  'Network is unreachable': { 'zh-CN': '网络不可达', 'zh-TW': '無法連上網路' },
  'Connection reset by peer': { 'zh-CN': '连接被对方重置', 'zh-TW': '連線被對方重設' },
  'Connection timed out': { 'zh-CN': '连接超时', 'zh-TW': '連線逾時' },
  'Connection refused': { 'zh-CN': '连接被拒绝', 'zh-TW': '連線被拒絕' },
  'No route to host': { 'zh-CN': '无法连到主机', 'zh-TW': '無法連線到主機' },
};

/** The system's words known here, for the tests that check each has a cause in every language. */
export const knownSystemErrors: readonly string[] = Object.keys(causes);

function causeOf(raw: string, language: Language): string | null {
  if (language === 'en' || !Object.prototype.hasOwnProperty.call(causes, raw)) return null;
  return `${causes[raw][language]}（${raw}）`;
}

/**
 * A system error text in the page's language: "Permission denied" alone, or at the end of a
 * text after ": " ("/opt/x: Permission denied"). Null when the text holds none, and in English.
 */
export function localizeSystemError(text: string, language: Language): string | null {
  const whole = causeOf(text.trim(), language);
  if (whole !== null) return whole;
  const colon = text.lastIndexOf(': ');
  if (colon <= 0) return null;
  const tail = causeOf(text.slice(colon + 2).trim(), language);
  return tail === null ? null : `${text.slice(0, colon)}：${tail}`;
}
