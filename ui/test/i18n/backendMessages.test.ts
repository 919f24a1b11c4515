// The back end's fixed messages as the page knows them stay in step with the program's sources: a
// message changed on one side only would reach the user untranslated.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { describe, expect, it } from 'vitest';
import { backendMessageTexts, wireTextOf, type BackendMessageKey } from '../../src/i18n/dictionaries/backendMessages';
import { localizeMessage } from '../../src/i18n';

const sourceRoot = join(__dirname, '../../../src');
// Messages of the page's own command layer, not of the program.
const pageMessages: BackendMessageKey[] = ['wireIncompletePreview', 'wireProgramNotRunning'];
// Messages whose fixed part is the C library's text for an error number ("Permission denied"),
// which the program passes on and never spells itself.
const systemMessages: BackendMessageKey[] = ['wireFilePermissionDenied'];
// Messages the relay sends, which the program passes on as they came.
const relayMessages: BackendMessageKey[] = ['wireRedeemCodeInvalid'];

function sources(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(cpp|hpp)$/.test(name) ? [path] : [];
  });
}

// The program's string literals, adjacent ones joined as the compiler joins them.
function literals(text: string): string[] {
  const found: string[] = [];
  const literal = /"((?:[^"\\\n]|\\.)*)"(\s*"((?:[^"\\\n]|\\.)*)")*/g;
  for (const match of text.matchAll(literal)) {
    found.push([...match[0].matchAll(/"((?:[^"\\\n]|\\.)*)"/g)].map((part) => part[1]).join(''));
  }
  return found;
}

const programTexts = sources(sourceRoot).flatMap((file) => literals(readFileSync(file, 'utf8')));

// Chinese texts of the program that never reach the page, each place with why.
const textsNotForThePage = [
  'local_bridge/', // answers to the AI clients, in the texts their protocol carries
  'shell/tray_labels.hpp', // the tray menu's own table in three languages
  'purchases/page_seed_script.cpp', // device names the relay records for the embedded pages
];

// The Chinese literals of one source file, comments left out.
function chineseLiterals(file: string): string[] {
  const code = readFileSync(file, 'utf8')
    .split('\n')
    .filter((line) => !line.trim().startsWith('//'))
    .join('\n');
  return [...code.matchAll(/"((?:[^"\\\n]|\\.)*)"/g)].map((match) => match[1]).filter((text) => /[\u4e00-\u9fff]/.test(text));
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// The English texts the program fails with: the first literal of a failure it makes.
function englishFailureTexts(file: string): string[] {
  const code = readFileSync(file, 'utf8');
  const call = /(?:network_failure|new_command_error|invalid_input_error|tool_failure|configuration_error)\(\s*(?:base::ErrorCode::\w+,\s*)?(?:fmt::format\()?(?:std::string\()?"((?:[^"\\\n]|\\.)*)"/g;
  return [...code.matchAll(call)].map((match) => match[1]).filter((text) => /^[A-Za-z{]/.test(text) && !/[\u4e00-\u9fff]/.test(text));
}

// English texts of the program shown as they are sent, each with why: details of a reader or a
// store that only a maintainer acts on, and which reach the page inside a message of their own.
const technicalDetails = [
  'field `', // the record reader's texts, inside a message naming the file
  'invalid length ',
  'invalid type: ',
  'invalid value: ',
  'missing field `',
  'unknown variant `',
  'trailing characters',
  'JSON nested more than ',
  'Malformed session metadata: nested more than ', // inside the history's own message
  'secure random bytes are unavailable', // the system has no randomness: nothing the user can do here
  'secure random generation failed',
  'import context lock failed',
  'credential account name is invalid',
  'credential is too large',
  'Secret Service error: account name is longer than ', // inside the Secret Service message
  'stream did not contain valid UTF-8',
  'unknown operation: ', // a damaged record of an unfinished write, shown with the file kept aside
  "invalid record of the apply's changes", // likewise
  'JSON text edit did not give the expected value', // a check of the purify's own edit, inside the note naming the file
  'invalid record of CC Switch rows', // a damaged manifest of the purify's own backup, inside the note naming it
  'invalid record of CC Switch rows: ',
  'invalid record of CC Switch changes',
  'invalid record of CC Switch settings',
  'invalid record of a backed-up file', // a damaged manifest of an undo's own backup, likewise
  'invalid record of the backup ', // a record of wrong types, likewise
  'the history worker got a request it cannot read', // the program and its worker are one build: a fault of ours
];

describe('back-end messages', () => {
  it('every English text the program fails with has an entry, or is a detail shown as sent', () => {
    // A message as the page finds it, its parts that vary matching anything; the program's literal
    // may be only the message's start, with the rest added after it.
    const starts = (Object.keys(backendMessageTexts.en) as BackendMessageKey[]).map(
      (key) => new RegExp(`^${wireTextOf(key).split(/\{\{\s*[A-Za-z0-9_.]+\s*\}\}/).map(escapeRegExp).join('[\\s\\S]*')}`),
    );
    const uncovered: string[] = [];
    for (const file of sources(sourceRoot)) {
      for (const text of englishFailureTexts(file)) {
        if (technicalDetails.includes(text)) continue;
        const sent = text.replace(/\{\}/g, 'x');
        if (!starts.some((start) => start.test(sent) || start.source.slice(1).startsWith(escapeRegExp(sent)))) {
          uncovered.push(`${relative(sourceRoot, file)}: ${text}`);
        }
      }
    }
    expect(uncovered).toEqual([]);
  });

  it('every fixed part of a message stands in one of the program\'s texts', () => {
    const missing: string[] = [];
    for (const key of Object.keys(backendMessageTexts.en) as BackendMessageKey[]) {
      if (pageMessages.includes(key) || systemMessages.includes(key) || relayMessages.includes(key)) continue;
      const wire = wireTextOf(key);
      // A separator the program adds between two texts of its own is a literal of its own.
      const pieces = wire
        .split(/\{\{\s*[A-Za-z0-9_.]+\s*\}\}/)
        .map((piece) => piece.replace(/^[；;] ?/, ''))
        .filter((piece) => piece.length >= 2);
      for (const piece of pieces) {
        if (!programTexts.some((text) => text.includes(piece))) missing.push(`${key}: ${piece}`);
      }
    }
    expect(missing).toEqual([]);
  });

  it('every Chinese text of the program that reaches the page has an entry', () => {
    const fixedParts = (Object.keys(backendMessageTexts.en) as BackendMessageKey[])
      .flatMap((key) => wireTextOf(key).split(/\{\{\s*[A-Za-z0-9_.]+\s*\}\}/))
      .filter((part) => /[\u4e00-\u9fff]/.test(part));
    const uncovered: string[] = [];
    for (const file of sources(sourceRoot)) {
      const place = relative(sourceRoot, file);
      if (textsNotForThePage.some((prefix) => place.startsWith(prefix))) continue;
      for (const text of chineseLiterals(file)) {
        // A literal is a whole message, or a piece the program joins with others into one.
        const known = fixedParts.some((part) => part.includes(text) || text.includes(part));
        if (!known) uncovered.push(`${place}: ${text}`);
      }
    }
    expect(uncovered).toEqual([]);
  });
});

// What the program says of another program's file it cannot take, as the page shows it: the file
// named, and what is wrong with it in the reader's language, also inside the messages that carry it.
describe('messages that name a client file', () => {
  const cases: Array<{ name: string; wire: string; en: string; zhCN: string; zhTW: string }> = [
    {
      name: 'a FIFO',
      wire: '~/.codex/config.toml is not a regular file',
      en: '~/.codex/config.toml is not a regular file',
      zhCN: '~/.codex/config.toml 不是普通文件',
      zhTW: '~/.codex/config.toml 不是一般檔案',
    },
    {
      name: 'a folder',
      wire: '~/.codex/config.toml is a folder, not a file',
      en: '~/.codex/config.toml is a folder, not a file',
      zhCN: '~/.codex/config.toml 是文件夹，不是文件',
      zhTW: '~/.codex/config.toml 是資料夾，不是檔案',
    },
    {
      name: 'too large',
      wire: '~/.config/Claude/claude_desktop_config.json is larger than 16 MiB',
      en: '~/.config/Claude/claude_desktop_config.json is larger than 16 MiB',
      zhCN: '~/.config/Claude/claude_desktop_config.json 大于 16 MiB',
      zhTW: '~/.config/Claude/claude_desktop_config.json 大於 16 MiB',
    },
    {
      name: 'over the limit its reader has for it',
      wire: '~/.config/cloud.tessaro.varnelai/.page-server-port is larger than 64 bytes',
      en: '~/.config/cloud.tessaro.varnelai/.page-server-port is larger than 64 bytes',
      zhCN: '~/.config/cloud.tessaro.varnelai/.page-server-port 大于 64 bytes',
      zhTW: '~/.config/cloud.tessaro.varnelai/.page-server-port 大於 64 bytes',
    },
    {
      name: 'a session file that is no regular file, among the history warnings',
      wire: '~/.codex/sessions/2025/09/30/rollout-t1.jsonl is not a regular file',
      en: '~/.codex/sessions/2025/09/30/rollout-t1.jsonl is not a regular file',
      zhCN: '~/.codex/sessions/2025/09/30/rollout-t1.jsonl 不是普通文件',
      zhTW: '~/.codex/sessions/2025/09/30/rollout-t1.jsonl 不是一般檔案',
    },
    {
      name: 'no access',
      wire: 'Permission denied: ~/.codex/auth.json',
      en: 'Permission denied: ~/.codex/auth.json',
      zhCN: '没有访问权限：~/.codex/auth.json',
      zhTW: '沒有存取權限：~/.codex/auth.json',
    },
    {
      name: 'not UTF-8',
      wire: '~/.codex/config.toml is not UTF-8 text (line 2)',
      en: '~/.codex/config.toml is not UTF-8 text (line 2)',
      zhCN: '~/.codex/config.toml 不是 UTF-8 文本（第 2 行）',
      zhTW: '~/.codex/config.toml 不是 UTF-8 文字（第 2 行）',
    },
    {
      name: 'broken JSON',
      wire: '~/.codex/auth.json is not valid JSON (line 3, column 1)',
      en: '~/.codex/auth.json is not valid JSON (line 3, column 1)',
      zhCN: '~/.codex/auth.json 不是有效的 JSON（第 3 行，第 1 列）',
      zhTW: '~/.codex/auth.json 不是有效的 JSON（第 3 行，第 1 欄）',
    },
    {
      name: 'the scan skipping config.toml',
      wire: 'Codex config.toml 无法读取，已跳过：~/.codex/config.toml is not a regular file',
      en: 'Codex config.toml could not be read and was skipped: ~/.codex/config.toml is not a regular file',
      zhCN: 'Codex config.toml 无法读取，已跳过：~/.codex/config.toml 不是普通文件',
      zhTW: 'Codex config.toml 無法讀取，已跳過：~/.codex/config.toml 不是一般檔案',
    },
    {
      name: 'the scan skipping the library',
      wire: 'Claude Desktop 配置库的 _meta.json 无法读取，已跳过：~/.config/Claude-3p/configLibrary/_meta.json is a folder, not a file',
      en: "The _meta.json of Claude Desktop's configuration library could not be read, so the library was skipped: ~/.config/Claude-3p/configLibrary/_meta.json is a folder, not a file",
      zhCN: 'Claude Desktop 配置库的 _meta.json 无法读取，已跳过：~/.config/Claude-3p/configLibrary/_meta.json 是文件夹，不是文件',
      zhTW: 'Claude Desktop 設定庫的 _meta.json 無法讀取，已跳過：~/.config/Claude-3p/configLibrary/_meta.json 是資料夾，不是檔案',
    },
    {
      name: 'the scan skipping the CC Switch database',
      wire: '无法读取 CC Switch 数据库：~/.cc-switch/cc-switch.db is not a regular file',
      en: 'The CC Switch database could not be read: ~/.cc-switch/cc-switch.db is not a regular file',
      zhCN: '无法读取 CC Switch 数据库：~/.cc-switch/cc-switch.db 不是普通文件',
      zhTW: '無法讀取 CC Switch 資料庫：~/.cc-switch/cc-switch.db 不是一般檔案',
    },
    {
      name: "a client's folder that does not answer, on its card",
      wire: '~/.codex does not answer (its file system is not responding): nothing of this client was read',
      en: '~/.codex does not answer (its file system is not responding): nothing of this client was read',
      zhCN: '~/.codex 没有响应（其文件系统无应答）：未读取这个客户端的任何内容',
      zhTW: '~/.codex 沒有回應（其檔案系統無應答）：未讀取這個用戶端的任何內容',
    },
    {
      name: 'a client the official sign-in left as it is',
      wire: '~/.config/Claude-3p does not answer (its file system is not responding): this client was left as it is',
      en: '~/.config/Claude-3p does not answer (its file system is not responding): this client was left as it is',
      zhCN: '~/.config/Claude-3p 没有响应（其文件系统无应答）：这个客户端保持原样',
      zhTW: '~/.config/Claude-3p 沒有回應（其檔案系統無應答）：這個用戶端維持原樣',
    },
    {
      name: "the model sync's round while Claude Desktop's folder does not answer",
      wire: 'Claude Desktop 的模型配置无法读取，未切换模型：~/.config/Claude-3p does not answer (its file system is not responding)；15 分钟后重试。',
      en: "Claude Desktop's model configuration could not be read, so no model was switched: ~/.config/Claude-3p does not answer (its file system is not responding); it retries in 15 minutes.",
      zhCN: 'Claude Desktop 的模型配置无法读取，未切换模型：~/.config/Claude-3p 没有响应（其文件系统无应答）；15 分钟后重试。',
      zhTW: 'Claude Desktop 的模型設定無法讀取，未切換模型：~/.config/Claude-3p 沒有回應（其檔案系統無應答）；15 分鐘後重試。',
    },
  ];

  it.each(cases)('$name reads in every language', ({ wire, en, zhCN, zhTW }) => {
    expect(localizeMessage(wire, 'en')).toBe(en);
    expect(localizeMessage(wire, 'zh-CN')).toBe(zhCN);
    expect(localizeMessage(wire, 'zh-TW')).toBe(zhTW);
  });

  it('leaves a path that happens to hold such words alone', () => {
    expect(localizeMessage('~/notes is not a regular file.txt', 'zh-CN')).toBe('~/notes is not a regular file.txt');
  });
});

describe("SQLite's own error texts", () => {
  const backup = '~/.codex/backups_state/provider-sync/restore-20261216-103900/db/state_5.sqlite';
  const cases = [
    {
      name: "a backup's database that is no database, in the restore's error",
      wire: `Backup database failed integrity check: state_5.sqlite (${backup}: file is not a database)`,
      en: `Backup database failed integrity check: state_5.sqlite (${backup}: file is not a database)`,
      zhCN: `备份数据库未通过完整性检查：state_5.sqlite（${backup}：不是数据库文件（file is not a database））`,
      zhTW: `備份資料庫未通過完整性檢查：state_5.sqlite（${backup}：不是資料庫檔案（file is not a database））`,
    },
    {
      name: 'a damaged database named alone, as a scan warns of it',
      wire: '~/.cc-switch/cc-switch.db: database disk image is malformed',
      en: '~/.cc-switch/cc-switch.db: database disk image is malformed',
      zhCN: '~/.cc-switch/cc-switch.db：数据库文件已损坏（database disk image is malformed）',
      zhTW: '~/.cc-switch/cc-switch.db：資料庫檔案已損毀（database disk image is malformed）',
    },
    {
      name: 'a locked database, the whole text',
      wire: 'database is locked',
      en: 'database is locked',
      zhCN: '数据库被其他程序锁定（database is locked）',
      zhTW: '資料庫被其他程式鎖定（database is locked）',
    },
  ];

  it.each(cases)('$name reads in every language', ({ wire, en, zhCN, zhTW }) => {
    expect(localizeMessage(wire, 'en')).toBe(en);
    expect(localizeMessage(wire, 'zh-CN')).toBe(zhCN);
    expect(localizeMessage(wire, 'zh-TW')).toBe(zhTW);
  });

  it('leaves a text that only ends like one of them alone', () => {
    expect(localizeMessage('the file is not a database', 'zh-CN')).toBe('the file is not a database');
  });
});
