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
      wire: 'CC Switch 的服务商「Relay One」未放回，其行与指向它的指针也未放回：CC Switch 此后在它的端点的位置写入了别的行。',
      en: 'CC Switch\'s provider “Relay One” was not put back, nor its rows and the pointers to it: CC Switch has since written another row where its endpoint goes.',
      zhCN: 'CC Switch 的服务商“Relay One”未放回，其行与指向它的指针也未放回：CC Switch 此后在它的端点的位置写入了别的行。',
      zhTW: 'CC Switch 的服務商「Relay One」未放回，其資料列與指向它的指標也未放回：CC Switch 此後在它的端點的位置寫入了別的資料列。',
    },
    {
      name: 'a provider whose name a row CC Switch wrote since holds',
      wire: 'CC Switch 的服务商「Relay One」未放回，其行与指向它的指针也未放回：服务商记录本身与 CC Switch 此后写入的行冲突。',
      en: 'CC Switch\'s provider “Relay One” was not put back, nor its rows and the pointers to it: the provider record itself clashes with a row CC Switch has written since.',
      zhCN: 'CC Switch 的服务商“Relay One”未放回，其行与指向它的指针也未放回：服务商记录本身与 CC Switch 此后写入的行冲突。',
      zhTW: 'CC Switch 的服務商「Relay One」未放回，其資料列與指向它的指標也未放回：服務商記錄本身與 CC Switch 此後寫入的資料列衝突。',
    },
    {
      name: 'a provider whose endpoint a trigger skipped',
      wire: 'CC Switch 的服务商「Relay One」未放回，其行与指向它的指针也未放回：数据库没有写入它的端点，也未报错。',
      en: 'CC Switch\'s provider “Relay One” was not put back, nor its rows and the pointers to it: the database did not write its endpoint, and reported no error.',
      zhCN: 'CC Switch 的服务商“Relay One”未放回，其行与指向它的指针也未放回：数据库没有写入它的端点，也未报错。',
      zhTW: 'CC Switch 的服務商「Relay One」未放回，其資料列與指向它的指標也未放回：資料庫沒有寫入它的端點，也未報錯。',
    },
    {
      name: 'a provider the database refused, with SQLite\'s words',
      wire: 'CC Switch 的服务商「Relay One」未放回，其行与指向它的指针也未放回：数据库拒绝写入它的健康检查记录（NOT NULL constraint failed: provider_health.checked_at）。',
      en: 'CC Switch\'s provider “Relay One” was not put back, nor its rows and the pointers to it: the database refused to write its health check record (NOT NULL constraint failed: provider_health.checked_at).',
      zhCN: 'CC Switch 的服务商“Relay One”未放回，其行与指向它的指针也未放回：数据库拒绝写入它的健康检查记录（NOT NULL constraint failed: provider_health.checked_at）。',
      zhTW: 'CC Switch 的服務商「Relay One」未放回，其資料列與指向它的指標也未放回：資料庫拒絕寫入它的健康檢查記錄（NOT NULL constraint failed: provider_health.checked_at）。',
    },
    {
      name: 'the gateway token left out',
      wire: `${database} 中的一项未放回：写入用于 Claude Desktop 的网关令牌时数据库还改动了其他行。`,
      en: `An entry of ${database} was not put back: writing the gateway token for Claude Desktop made the database change other rows too.`,
      zhCN: `${database} 中的一项未放回：写入用于 Claude Desktop 的网关令牌时数据库还改动了其他行。`,
      zhTW: `${database} 中的一項未放回：寫入用於 Claude Desktop 的閘道權杖時資料庫還變更了其他資料列。`,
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
      wire: `${database} 的 currentProviderClaudeDesktop 未放回：CC Switch 此后改动了当前指针。`,
      en: `currentProviderClaudeDesktop in ${database} was not put back: CC Switch has changed the current pointer since.`,
      zhCN: `${database} 的 currentProviderClaudeDesktop 未放回：CC Switch 此后改动了当前指针。`,
      zhTW: `${database} 的 currentProviderClaudeDesktop 未放回：CC Switch 此後變更了目前指標。`,
    },
    {
      name: 'a pointer to a provider CC Switch switched away from',
      wire: `${database} 的 currentProviderClaudeDesktop 未放回：CC Switch 此后将当前服务商换成了「Relay Two」。`,
      en: `currentProviderClaudeDesktop in ${database} was not put back: CC Switch has since made “Relay Two” the current provider.`,
      zhCN: `${database} 的 currentProviderClaudeDesktop 未放回：CC Switch 此后将当前服务商换成了“Relay Two”。`,
      zhTW: `${database} 的 currentProviderClaudeDesktop 未放回：CC Switch 此後將目前服務商換成了「Relay Two」。`,
    },
    {
      name: 'a settings member CC Switch changed since',
      wire: `${settings} 的 currentProviderClaudeDesktop 未放回：CC Switch 此后改动了它。`,
      en: `currentProviderClaudeDesktop in ${settings} was not put back: CC Switch has changed it since.`,
      zhCN: `${settings} 的 currentProviderClaudeDesktop 未放回：CC Switch 此后改动了它。`,
      zhTW: `${settings} 的 currentProviderClaudeDesktop 未放回：CC Switch 此後變更了它。`,
    },
    {
      name: 'a settings member CC Switch removed since',
      wire: `${settings} 的 visibleApps.claude-desktop 未放回：CC Switch 此后移除了它。`,
      en: `visibleApps.claude-desktop in ${settings} was not put back: CC Switch has removed it since.`,
      zhCN: `${settings} 的 visibleApps.claude-desktop 未放回：CC Switch 此后移除了它。`,
      zhTW: `${settings} 的 visibleApps.claude-desktop 未放回：CC Switch 此後移除了它。`,
    },
    {
      name: 'a settings member CC Switch wrote again since',
      wire: `${settings} 的 currentProviderClaudeDesktop 未放回：CC Switch 此后写入了别的值。`,
      en: `currentProviderClaudeDesktop in ${settings} was not put back: CC Switch has since written another value there.`,
      zhCN: `${settings} 的 currentProviderClaudeDesktop 未放回：CC Switch 此后写入了别的值。`,
      zhTW: `${settings} 的 currentProviderClaudeDesktop 未放回：CC Switch 此後寫入了別的值。`,
    },
    {
      name: 'a settings member whose copy differs from the record',
      wire: `${settings} 的 currentProviderClaudeDesktop 未放回：备份中的值与记录不符。`,
      en: `currentProviderClaudeDesktop in ${settings} was not put back: the backup's copy of it differs from the record.`,
      zhCN: `${settings} 的 currentProviderClaudeDesktop 未放回：备份中的值与记录不符。`,
      zhTW: `${settings} 的 currentProviderClaudeDesktop 未放回：備份中的值與記錄不符。`,
    },
    {
      name: 'a settings member that cannot be written alone',
      wire: `${settings} 的 currentProviderClaudeDesktop 未放回：无法只写入这一项而不改写文件的其余部分。`,
      en: `currentProviderClaudeDesktop in ${settings} was not put back: it cannot be written in without rewriting the rest of the file.`,
      zhCN: `${settings} 的 currentProviderClaudeDesktop 未放回：无法只写入这一项而不改写文件的其余部分。`,
      zhTW: `${settings} 的 currentProviderClaudeDesktop 未放回：無法只寫入這一項而不改寫檔案的其餘部分。`,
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
      en: `CC Switch's database ${database} is busy (database is locked), so the cleanup left it as it is. Try again later.`,
      zhCN: `CC Switch 数据库 ${database} 正忙（数据库被其他程序锁定（database is locked）），本次清理未改动它。请稍后重试。`,
      zhTW: `CC Switch 資料庫 ${database} 忙碌中（資料庫被其他程式鎖定（database is locked）），本次清理未變更它。請稍後再試。`,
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
