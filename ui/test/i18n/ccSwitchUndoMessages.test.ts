// What the undo of a CC Switch clean-up names as left out, and a busy CC Switch database, in each of
// the page's languages: the files, names and SQLite's words as sent, the rest in the reader's language.
import { describe, expect, it } from 'vitest';
import { localizeMessage } from '../../src/i18n';

const database = '~/.cc-switch/cc-switch.db';
const settings = '~/.cc-switch/settings.json';

describe('the undo of a CC Switch clean-up', () => {
  const cases: Array<{ name: string; wire: string; en: string; zhCN: string; zhTW: string }> = [
    {
      name: 'a database of another shape',
      wire: `${database} 缺少 providers、provider_endpoints.app_type，其中的行均未放回`,
      en: `${database} lacks providers and provider_endpoints.app_type; none of its rows were put back`,
      zhCN: `${database} 缺少 providers、provider_endpoints.app_type，其中的行均未放回`,
      zhTW: `${database} 缺少 providers、provider_endpoints.app_type，其中的資料列均未放回`,
    },
    {
      name: 'a provider left out, with why',
      wire: 'CC Switch 的服务商「Relay One」未放回，其行与指向它的指针也未放回：CC Switch 此后又用了 provider_endpoints（id=1）',
      en: 'CC Switch\'s provider “Relay One” was not put back, nor its rows and the pointers to it: CC Switch has used provider_endpoints（id=1） again since',
      zhCN: 'CC Switch 的服务商“Relay One”未放回，其行与指向它的指针也未放回：CC Switch 此后又用了 provider_endpoints（id=1）',
      zhTW: 'CC Switch 的服務商「Relay One」未放回，其資料列與指向它的指標也未放回：CC Switch 此後又用了 provider_endpoints（id=1）',
    },
    {
      name: 'a pointer to a provider that is not there',
      wire: `${settings} 的 currentProviderClaudeDesktop 未放回：它指向的服务商「p1」不在数据库中`,
      en: `currentProviderClaudeDesktop in ${settings} was not put back: the provider it names, “p1”, is not in the database`,
      zhCN: `${settings} 的 currentProviderClaudeDesktop 未放回：它指向的服务商“p1”不在数据库中`,
      zhTW: `${settings} 的 currentProviderClaudeDesktop 未放回：它指向的服務商「p1」不在資料庫中`,
    },
    {
      name: 'a pointer to a provider the undo left out',
      wire: `${settings} 的 currentProviderClaudeDesktop 未放回：它指向的服务商「p1」未随数据库放回`,
      en: `currentProviderClaudeDesktop in ${settings} was not put back: the provider it names, “p1”, was not put back in the database`,
      zhCN: `${settings} 的 currentProviderClaudeDesktop 未放回：它指向的服务商“p1”未随数据库放回`,
      zhTW: `${settings} 的 currentProviderClaudeDesktop 未放回：它指向的服務商「p1」未隨資料庫放回`,
    },
    {
      name: 'a pointer the undo could not confirm',
      wire: `${settings} 的 currentProviderClaudeDesktop 未放回：数据库不在这次撤销之内，无法确认它指向的服务商「p1」`,
      en: `currentProviderClaudeDesktop in ${settings} was not put back: the database was not part of this undo, so the provider it names, “p1”, could not be confirmed`,
      zhCN: `${settings} 的 currentProviderClaudeDesktop 未放回：数据库不在这次撤销之内，无法确认它指向的服务商“p1”`,
      zhTW: `${settings} 的 currentProviderClaudeDesktop 未放回：資料庫不在這次撤銷之內，無法確認它指向的服務商「p1」`,
    },
    {
      name: 'a pointer CC Switch set since',
      wire: `${database} 的 currentProviderClaudeDesktop 保持 CC Switch 所设的值：CC Switch 此后改动了 settings（key=currentProviderClaudeDesktop） 的行`,
      en: `currentProviderClaudeDesktop in ${database} keeps the value CC Switch set: CC Switch has changed the rows of settings（key=currentProviderClaudeDesktop） since`,
      zhCN: `${database} 的 currentProviderClaudeDesktop 保持 CC Switch 所设的值：CC Switch 此后改动了 settings（key=currentProviderClaudeDesktop） 的行`,
      zhTW: `${database} 的 currentProviderClaudeDesktop 保持 CC Switch 所設的值：CC Switch 此後變更了 settings（key=currentProviderClaudeDesktop） 的資料列`,
    },
    {
      name: 'a settings file left alone',
      wire: `${settings} 已不存在或不是严格的 JSON，其中的内容未放回`,
      en: `${settings} is gone or is not strict JSON; nothing in it was put back`,
      zhCN: `${settings} 已不存在或不是严格的 JSON，其中的内容未放回`,
      zhTW: `${settings} 已不存在或不是嚴格的 JSON，其中的內容未放回`,
    },
    {
      name: 'a busy database',
      wire: `CC Switch 数据库正忙（${database}：database is locked），已跳过 CC Switch 数据库清理。请稍后重试。`,
      en: `CC Switch's database is busy (${database}: database is locked), so CC Switch's database was skipped. Try again later.`,
      zhCN: `CC Switch 数据库正忙（${database}：数据库被其他程序锁定（database is locked）），已跳过 CC Switch 数据库清理。请稍后重试。`,
      zhTW: `CC Switch 資料庫忙碌中（${database}：資料庫被其他程式鎖定（database is locked）），已跳過 CC Switch 資料庫清理。請稍後再試。`,
    },
    {
      name: 'a record of a backed-up file that cannot be read',
      wire: 'invalid record of a backed-up file',
      en: 'invalid record of a backed-up file',
      zhCN: '备份文件的记录无效',
      zhTW: '備份檔案的記錄無效',
    },
    {
      name: "Codex's turn index left as it was",
      wire: "Codex's turn index could not be updated: database is locked",
      en: "Codex's turn index could not be updated: database is locked",
      zhCN: '无法更新 Codex 的对话索引：数据库被其他程序锁定（database is locked）',
      zhTW: '無法更新 Codex 的對話索引：資料庫被其他程式鎖定（database is locked）',
    },
  ];

  it.each(cases)('$name', ({ wire, en, zhCN, zhTW }) => {
    expect(localizeMessage(wire, 'en')).toBe(en);
    expect(localizeMessage(wire, 'zh-CN')).toBe(zhCN);
    expect(localizeMessage(wire, 'zh-TW')).toBe(zhTW);
  });
});
