// What the page shows when the model sync cannot read Claude Desktop's model configuration, or a
// reader meets a number too large to hold: the file named, and what is wrong with it, in the
// reader's language, also inside the model sync's status.
import { describe, expect, it } from 'vitest';
import { localizeMessage } from '../../src/i18n';

const profile = '~/.config/Claude-3p/configLibrary/00000000-0000-4000-8000-000000f0a001.json';
const syncWire = (error: string) => `Claude Desktop 的模型配置无法读取，未切换模型：${error}；15 分钟后重试。`;
const syncEn = (error: string) => `Claude Desktop's model configuration could not be read, so no model was switched: ${error}; it retries in 15 minutes.`;
const syncZhTW = (error: string) => `Claude Desktop 的模型設定無法讀取，未切換模型：${error}；15 分鐘後重試。`;

describe('an unreadable file, named with what is wrong with it', () => {
  const cases: Array<{ name: string; wire: string; en: string; zhCN: string; zhTW: string }> = [
    {
      name: 'a number beyond a double',
      wire: '~/.codex/auth.json holds a number too large to read (line 2, column 13)',
      en: '~/.codex/auth.json holds a number too large to read (line 2, column 13)',
      zhCN: '~/.codex/auth.json 含有过大而无法读取的数字（第 2 行，第 13 列）',
      zhTW: '~/.codex/auth.json 含有過大而無法讀取的數字（第 2 行，第 13 欄）',
    },
    {
      name: 'the sync profile as a FIFO',
      wire: syncWire(`${profile} is not a regular file`),
      en: syncEn(`${profile} is not a regular file`),
      zhCN: syncWire(`${profile} 不是普通文件`),
      zhTW: syncZhTW(`${profile} 不是一般檔案`),
    },
    {
      name: 'the sync profile as a folder',
      wire: syncWire(`${profile} is a folder, not a file`),
      en: syncEn(`${profile} is a folder, not a file`),
      zhCN: syncWire(`${profile} 是文件夹，不是文件`),
      zhTW: syncZhTW(`${profile} 是資料夾，不是檔案`),
    },
    {
      name: 'the sync profile as broken JSON',
      wire: syncWire(`${profile} is not valid JSON (line 1, column 2)`),
      en: syncEn(`${profile} is not valid JSON (line 1, column 2)`),
      zhCN: syncWire(`${profile} 不是有效的 JSON（第 1 行，第 2 列）`),
      zhTW: syncZhTW(`${profile} 不是有效的 JSON（第 1 行，第 2 欄）`),
    },
    {
      name: 'the sync profile with a number beyond a double',
      wire: syncWire(`${profile} holds a number too large to read (line 4, column 20)`),
      en: syncEn(`${profile} holds a number too large to read (line 4, column 20)`),
      zhCN: syncWire(`${profile} 含有过大而无法读取的数字（第 4 行，第 20 列）`),
      zhTW: syncZhTW(`${profile} 含有過大而無法讀取的數字（第 4 行，第 20 欄）`),
    },
    {
      name: 'the sync profile as a link',
      wire: syncWire(`${profile} is a link, and the model sync writes only a file VarnelAI wrote`),
      en: syncEn(`${profile} is a link, and the model sync writes only a file VarnelAI wrote`),
      zhCN: syncWire(`${profile} 是链接，模型同步只写入 VarnelAI 自己写的文件`),
      zhTW: syncZhTW(`${profile} 是連結，模型同步只寫入 VarnelAI 自己寫的檔案`),
    },
    {
      name: 'the sync profile above 1 MiB',
      wire: syncWire(`${profile} is larger than 1 MiB`),
      en: syncEn(`${profile} is larger than 1 MiB`),
      zhCN: syncWire(`${profile} 大于 1 MiB`),
      zhTW: syncZhTW(`${profile} 大於 1 MiB`),
    },
    {
      name: 'the sync profile without access',
      wire: syncWire(`Permission denied: ${profile}`),
      en: syncEn(`Permission denied: ${profile}`),
      zhCN: syncWire(`没有访问权限：${profile}`),
      zhTW: syncZhTW(`沒有存取權限：${profile}`),
    },
    {
      name: 'the library list that marks the profile applied',
      wire: syncWire('~/.config/Claude-3p/configLibrary/_meta.json is not valid JSON (line 1, column 1)'),
      en: syncEn('~/.config/Claude-3p/configLibrary/_meta.json is not valid JSON (line 1, column 1)'),
      zhCN: syncWire('~/.config/Claude-3p/configLibrary/_meta.json 不是有效的 JSON（第 1 行，第 1 列）'),
      zhTW: syncZhTW('~/.config/Claude-3p/configLibrary/_meta.json 不是有效的 JSON（第 1 行，第 1 欄）'),
    },
  ];

  it.each(cases)('$name reads in every language', ({ wire, en, zhCN, zhTW }) => {
    expect(localizeMessage(wire, 'en')).toBe(en);
    expect(localizeMessage(wire, 'zh-CN')).toBe(zhCN);
    expect(localizeMessage(wire, 'zh-TW')).toBe(zhTW);
  });
});
