// What the page shows when the history sync's lock file or a folder the program needs is not what
// it should be: the path named, and what stands there, in the reader's language; a lock's holder
// shown only as a process id or as unknown.
import { describe, expect, it } from 'vitest';
import { localizeMessage } from '../../src/i18n';

const lock = '~/.codex/tmp/provider-sync.lock';

describe('the lock file and the folders, named with what stands there', () => {
  const cases: Array<{ name: string; wire: string; zhCN: string; zhTW: string }> = [
    {
      name: 'the lock as a link',
      wire: `Provider sync lock is unavailable: ${lock} is a link, not a file`,
      zhCN: `无法获取服务商同步锁：${lock} 是链接，不是文件`,
      zhTW: `無法取得服務商同步鎖：${lock} 是連結，不是檔案`,
    },
    {
      name: 'a live holder',
      wire: 'Provider sync lock is unavailable: another history sync is running (process 4242)',
      zhCN: '无法获取服务商同步锁：另一个历史同步正在进行（进程 4242）',
      zhTW: '無法取得服務商同步鎖：另一個歷史同步正在進行（處理程序 4242）',
    },
    {
      name: 'a live holder that wrote no process id',
      wire: 'Provider sync lock is unavailable: another history sync is running (process unknown)',
      zhCN: '无法获取服务商同步锁：另一个历史同步正在进行（进程未知）',
      zhTW: '無法取得服務商同步鎖：另一個歷史同步正在進行（處理程序不明）',
    },
    {
      name: 'a lock taken over from an unknown holder',
      wire: 'took over the lock of a sync that stopped without finishing (process unknown)',
      zhCN: '接管了一个未完成就停止的同步所持有的锁（进程未知）',
      zhTW: '接管了一個未完成就停止的同步所持有的鎖（處理程序不明）',
    },
    {
      name: 'a day folder that stopped answering during a sync',
      wire: '~/.codex/sessions/2025/10/01 stopped answering during the sync (its file system is not responding): it was stopped. The next sync or restore finishes or rolls back what it began.',
      zhCN: '~/.codex/sessions/2025/10/01 在同步期间停止响应（其文件系统无应答）：已停止。下一次同步或恢复会完成或回滚它已开始的更改。',
      zhTW: '~/.codex/sessions/2025/10/01 在同步期間停止回應（其檔案系統無應答）：已停止。下一次同步或還原會完成或撤回它已開始的變更。',
    },
    {
      name: 'a backups folder that stopped answering during a removal of old backups, its process still waiting',
      wire: '~/.codex/backups_state stopped answering during the removal of old backups (its file system is not responding): it was stopped, but it waits on that folder and holds its locks until the folder answers or is unmounted. The next sync or restore finishes or rolls back what it began.',
      zhCN: '~/.codex/backups_state 在清理旧备份期间停止响应（其文件系统无应答）：已停止，但它仍在等待该文件夹，在该文件夹恢复响应或被卸载之前持有它的锁。下一次同步或恢复会完成或回滚它已开始的更改。',
      zhTW: '~/.codex/backups_state 在清理舊備份期間停止回應（其檔案系統無應答）：已停止，但它仍在等待該資料夾，在該資料夾恢復回應或被卸載之前持有它的鎖。下一次同步或還原會完成或撤回它已開始的變更。',
    },
    {
      name: 'a suspended history worker',
      wire: 'The history worker was suspended (stopped by a signal) during the sync for more than 5 seconds: it was stopped. The next sync or restore finishes or rolls back what it began.',
      zhCN: '历史记录处理进程在同步期间被挂起（被信号停止）超过 5 秒：已停止。下一次同步或恢复会完成或回滚它已开始的更改。',
      zhTW: '歷史記錄處理程序在同步期間被暫停（被訊號停止）超過 5 秒：已停止。下一次同步或還原會完成或撤回它已開始的變更。',
    },
    {
      name: 'a history run that waited without saying where',
      wire: 'The inspection waited for more than 5 seconds without going on (its file system is not responding): it was stopped. Nothing was changed.',
      zhCN: '检查等待超过 5 秒仍未继续（其文件系统无应答）：已停止，未更改任何内容。',
      zhTW: '檢查等待超過 5 秒仍未繼續（其檔案系統無應答）：已停止，未變更任何內容。',
    },
    {
      name: 'a history run past its overall bound',
      wire: 'The restore ran for more than 7200 seconds: it was stopped. The next sync or restore finishes or rolls back what it began.',
      zhCN: '恢复运行超过 7200 秒：已停止。下一次同步或恢复会完成或回滚它已开始的更改。',
      zhTW: '還原執行超過 7200 秒：已停止。下一次同步或還原會完成或撤回它已開始的變更。',
    },
    {
      name: 'the backups folder as a FIFO',
      wire: '~/.codex/backups_state is a FIFO, not a folder',
      zhCN: '~/.codex/backups_state 是 FIFO（命名管道），不是文件夹',
      zhTW: '~/.codex/backups_state 是 FIFO（具名管道），不是資料夾',
    },
    {
      name: 'the backups folder as a file',
      wire: '~/.config/drossmere/backups is a file, not a folder',
      zhCN: '~/.config/drossmere/backups 是文件，不是文件夹',
      zhTW: '~/.config/drossmere/backups 是檔案，不是資料夾',
    },
    {
      name: 'the backups folder as a device',
      wire: '~/.config/drossmere/backups is a device, not a folder',
      zhCN: '~/.config/drossmere/backups 是设备，不是文件夹',
      zhTW: '~/.config/drossmere/backups 是裝置，不是資料夾',
    },
    {
      name: 'the backups folder as a socket',
      wire: '~/.config/drossmere/backups is a socket, not a folder',
      zhCN: '~/.config/drossmere/backups 是套接字，不是文件夹',
      zhTW: '~/.config/drossmere/backups 是通訊端，不是資料夾',
    },
  ];

  it.each(cases)('$name reads in every language', ({ wire, zhCN, zhTW }) => {
    expect(localizeMessage(wire, 'en')).toBe(wire);
    expect(localizeMessage(wire, 'zh-CN')).toBe(zhCN);
    expect(localizeMessage(wire, 'zh-TW')).toBe(zhTW);
  });
});
