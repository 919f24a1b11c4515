// What an undo says of a file or a variable it left as it was, as the page shows it: one sentence in
// the reader's language, also where the reason is a message of its own.
import { describe, expect, it } from 'vitest';
import { localizeMessage } from '../../src/i18n';

describe('what an undo left as it was', () => {
  const file = '~/.config/environment.d/90-varnelai-route.conf';
  const cases: Array<{ name: string; wire: string; en: string; zhCN: string; zhTW: string }> = [
    {
      name: 'a change that cannot be written in line by line',
      wire: '未恢复 ~/.codex/config.toml：备份之后它又被改动，要撤销的改动无法只写入相关的行，已保持现状。',
      en: '~/.codex/config.toml was not restored: it was changed after the backup, and the change to undo cannot be written in without rewriting the rest of the file, so it was left as it is.',
      zhCN: '未恢复 ~/.codex/config.toml：备份之后它又被改动，要撤销的改动无法只写入相关的行，已保持现状。',
      zhTW: '未還原 ~/.codex/config.toml：備份之後它又被改動，要還原的改動無法只寫入相關的行，已保持現狀。',
    },
    {
      name: 'a variable whose file did not read back as written',
      wire: `未恢复环境变量 OPENAI_MODEL：The environment assignments did not read back as written in ${file}; the file was put back as it was.`,
      en: `OPENAI_MODEL was not restored: The environment assignments did not read back as written in ${file}; the file was put back as it was.`,
      zhCN: `未恢复环境变量 OPENAI_MODEL：${file} 中的环境变量赋值写入后读出的结果与写入的不同，已将该文件放回原样。`,
      zhTW: `未還原環境變數 OPENAI_MODEL：${file} 中的環境變數指派寫入後讀出的結果與寫入的不同，已將該檔案放回原樣。`,
    },
    {
      name: 'a variable set since, which is no reason written into another sentence',
      wire: '未恢复环境变量 OPENAI_BASE_URL：之后它又被设为其他值，已保持现状。',
      en: 'OPENAI_BASE_URL was not restored: it was set to another value afterwards, so it was left as it is.',
      zhCN: '未恢复环境变量 OPENAI_BASE_URL：之后它又被设为其他值，已保持现状。',
      zhTW: '未還原環境變數 OPENAI_BASE_URL：之後它又被設為其他值，已保持現狀。',
    },
  ];

  it.each(cases)('$name reads in every language', ({ wire, en, zhCN, zhTW }) => {
    expect(localizeMessage(wire, 'en')).toBe(en);
    expect(localizeMessage(wire, 'zh-CN')).toBe(zhCN);
    expect(localizeMessage(wire, 'zh-TW')).toBe(zhTW);
  });
});
