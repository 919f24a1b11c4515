// What the page shows when a command refuses because a program holds a file it would change open:
// the program, its id and the file as sent, the rest in the reader's language; "Close Codex" or "Quit
// CC Switch" only where that program holds it.
import { describe, expect, it } from 'vitest';
import { localizeMessage } from '../../src/i18n';

const session = '~/.codex/sessions/2025/09/30/rollout-t1.jsonl';
const database = '~/.cc-switch/cc-switch.db';

describe('a file held open by another program', () => {
  const cases: Array<{ name: string; wire: string; en: string; zhCN: string; zhTW: string }> = [
    {
      name: 'the history sync',
      wire: `codex (process 4242) has ${session} open. Close Codex, then synchronize again.`,
      en: `codex (process 4242) has ${session} open. Close Codex, then synchronize again.`,
      zhCN: `codex（进程 4242）正在使用 ${session}。请先关闭 Codex，再重新同步。`,
      zhTW: `codex（處理程序 4242）正在使用 ${session}。請先關閉 Codex，再重新同步。`,
    },
    {
      name: 'the history restore',
      wire: 'node-MainThread (process 77) has ~/.codex/state_5.sqlite-wal open. Close Codex, then restore again.',
      en: 'node-MainThread (process 77) has ~/.codex/state_5.sqlite-wal open. Close Codex, then restore again.',
      zhCN: 'node-MainThread（进程 77）正在使用 ~/.codex/state_5.sqlite-wal。请先关闭 Codex，再重新恢复。',
      zhTW: 'node-MainThread（處理程序 77）正在使用 ~/.codex/state_5.sqlite-wal。請先關閉 Codex，再重新還原。',
    },
    {
      name: 'the purify, in its outcome',
      wire: `cc-switch（进程 4242）正在使用 ${database}`,
      en: `cc-switch (process 4242) has ${database} open`,
      zhCN: `cc-switch（进程 4242）正在使用 ${database}`,
      zhTW: `cc-switch（處理程序 4242）正在使用 ${database}`,
    },
    {
      name: 'the purify, in its warning',
      wire: `cc-switch（进程 4242）正在使用 ${database}，已跳过 CC Switch 数据库清理。请先退出 CC Switch 再重试。`,
      en: `cc-switch (process 4242) has ${database} open, so the cleanup left it as it is. Quit CC Switch and try again.`,
      zhCN: `cc-switch（进程 4242）正在使用 ${database}，本次清理未改动它。请先退出 CC Switch 再重试。`,
      zhTW: `cc-switch（處理程序 4242）正在使用 ${database}，本次清理未變更它。請先結束 CC Switch 再重試。`,
    },
    {
      name: 'the undo of a purify',
      wire: `cc-switch（进程 4242）正在使用 ${database}，未恢复任何文件。请先退出 CC Switch 再重试。`,
      en: `cc-switch (process 4242) has ${database} open, so nothing was restored. Quit CC Switch and try again.`,
      zhCN: `cc-switch（进程 4242）正在使用 ${database}，未恢复任何文件。请先退出 CC Switch 再重试。`,
      zhTW: `cc-switch（處理程序 4242）正在使用 ${database}，未還原任何檔案。請先結束 CC Switch 再重試。`,
    },
    {
      name: 'the history sync, held by a program that is not Codex',
      wire: `python3 (process 25351) has ${session} open. Close that program, then synchronize again.`,
      en: `python3 (process 25351) has ${session} open. Close that program, then synchronize again.`,
      zhCN: `python3（进程 25351）正在使用 ${session}。请先关闭该程序，再重新同步。`,
      zhTW: `python3（處理程序 25351）正在使用 ${session}。請先關閉該程式，再重新同步。`,
    },
    {
      name: 'the history restore, held by a program that is not Codex',
      wire: 'python3 (process 25351) has ~/.codex/state_5.sqlite open. Close that program, then restore again.',
      en: 'python3 (process 25351) has ~/.codex/state_5.sqlite open. Close that program, then restore again.',
      zhCN: 'python3（进程 25351）正在使用 ~/.codex/state_5.sqlite。请先关闭该程序，再重新恢复。',
      zhTW: 'python3（處理程序 25351）正在使用 ~/.codex/state_5.sqlite。請先關閉該程式，再重新還原。',
    },
    {
      name: 'the purify, in its warning, held by a program that is not CC Switch',
      wire: `python3（进程 25351）正在使用 ${database}，已跳过 CC Switch 数据库清理。请先关闭该程序再重试。`,
      en: `python3 (process 25351) has ${database} open, so the cleanup left it as it is. Close that program and try again.`,
      zhCN: `python3（进程 25351）正在使用 ${database}，本次清理未改动它。请先关闭该程序再重试。`,
      zhTW: `python3（處理程序 25351）正在使用 ${database}，本次清理未變更它。請先關閉該程式再重試。`,
    },
    {
      name: 'the undo of a purify, held by a program that is not CC Switch',
      wire: `python3（进程 25351）正在使用 ${database}，未恢复任何文件。请先关闭该程序再重试。`,
      en: `python3 (process 25351) has ${database} open, so nothing was restored. Close that program and try again.`,
      zhCN: `python3（进程 25351）正在使用 ${database}，未恢复任何文件。请先关闭该程序再重试。`,
      zhTW: `python3（處理程序 25351）正在使用 ${database}，未還原任何檔案。請先關閉該程式再重試。`,
    },
  ];
  it.each(cases)('$name', ({ wire, en, zhCN, zhTW }) => {
    expect(localizeMessage(wire, 'en')).toBe(en);
    expect(localizeMessage(wire, 'zh-CN')).toBe(zhCN);
    expect(localizeMessage(wire, 'zh-TW')).toBe(zhTW);
  });
});
