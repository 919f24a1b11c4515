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
      wire: '~/.codex/sessions/2025/10/01 stopped answering during the sync (its file system is not responding): the sync was stopped. The next sync or restore finishes or rolls back what it began.',
      zhCN: '~/.codex/sessions/2025/10/01 在同步期间停止响应（其文件系统无应答）：同步已停止。下一次同步或恢复会完成或回滚它已开始的更改。',
      zhTW: '~/.codex/sessions/2025/10/01 在同步期間停止回應（其檔案系統無應答）：同步已停止。下一次同步或還原會完成或撤回它已開始的變更。',
    },
    {
      name: 'a day folder that stopped answering during a restore, its process still waiting with the locks',
      wire: "~/.codex/sessions/2025/10/01 stopped answering during the restore (its file system is not responding): the restore was stopped, but its process waits on that folder and holds the history's locks until the folder answers or is unmounted. The next sync or restore finishes or rolls back what it began.",
      zhCN: '~/.codex/sessions/2025/10/01 在恢复期间停止响应（其文件系统无应答）：恢复已停止，但其进程仍在等待该文件夹，并在该文件夹恢复响应或被卸载之前持有历史记录的锁。下一次同步或恢复会完成或回滚它已开始的更改。',
      zhTW: '~/.codex/sessions/2025/10/01 在還原期間停止回應（其檔案系統無應答）：還原已停止，但其處理程序仍在等待該資料夾，並在該資料夾恢復回應或被卸載之前持有歷史記錄的鎖。下一次同步或還原會完成或撤回它已開始的變更。',
    },
    {
      name: 'an inspection whose worker was killed',
      wire: 'The inspection ended before it answered: its process ended. Nothing was changed.',
      zhCN: '检查在作出应答之前结束：其进程已结束。未更改任何内容。',
      zhTW: '檢查在作出回應之前結束：其處理程序已結束。未變更任何內容。',
    },
    {
      name: 'a sync whose worker was killed',
      wire: 'The sync ended before it answered: its process ended. The next sync or restore finishes or rolls back what it began.',
      zhCN: '同步在作出应答之前结束：其进程已结束。下一次同步或恢复会完成或回滚它已开始的更改。',
      zhTW: '同步在作出回應之前結束：其處理程序已結束。下一次同步或還原會完成或撤回它已開始的變更。',
    },
    {
      name: 'a backups folder that stopped answering during a removal of old backups, its process still waiting',
      wire: '~/.codex/backups_state stopped answering during the removal of old backups (its file system is not responding): the removal of old backups was stopped, but its process waits on that folder until the folder answers or is unmounted. A backup it had begun to remove is removed by the next sync or restore.',
      zhCN: '~/.codex/backups_state 在清理旧备份期间停止响应（其文件系统无应答）：清理旧备份已停止，但其进程仍在等待该文件夹，直到该文件夹恢复响应或被卸载。它已开始删除的备份会在下一次同步或恢复时删除。',
      zhTW: '~/.codex/backups_state 在清理舊備份期間停止回應（其檔案系統無應答）：清理舊備份已停止，但其處理程序仍在等待該資料夾，直到該資料夾恢復回應或被卸載。它已開始刪除的備份會在下一次同步或還原時刪除。',
    },
    {
      name: 'a suspended history worker',
      wire: 'The history worker was suspended (stopped by a signal) during the sync for more than 5 seconds: the sync was stopped. The next sync or restore finishes or rolls back what it began.',
      zhCN: '历史记录处理进程在同步期间被挂起（被信号停止）超过 5 秒：同步已停止。下一次同步或恢复会完成或回滚它已开始的更改。',
      zhTW: '歷史記錄處理程序在同步期間被暫停（被訊號停止）超過 5 秒：同步已停止。下一次同步或還原會完成或撤回它已開始的變更。',
    },
    {
      name: 'a history run that waited without saying where',
      wire: 'The inspection waited for more than 5 seconds without going on (its file system is not responding): the inspection was stopped. Nothing was changed.',
      zhCN: '检查等待超过 5 秒仍未继续（其文件系统无应答）：检查已停止。未更改任何内容。',
      zhTW: '檢查等待超過 5 秒仍未繼續（其檔案系統無應答）：檢查已停止。未變更任何內容。',
    },
    {
      name: 'a history run past its overall bound',
      wire: 'The restore ran for more than 7200 seconds: the restore was stopped. The next sync or restore finishes or rolls back what it began.',
      zhCN: '恢复运行超过 7200 秒：恢复已停止。下一次同步或恢复会完成或回滚它已开始的更改。',
      zhTW: '還原執行超過 7200 秒：還原已停止。下一次同步或還原會完成或撤回它已開始的變更。',
    },
    {
      name: 'a history run past its overall bound whose process has not ended',
      wire: "The sync ran for more than 7200 seconds: the sync was stopped, but its process has not ended yet and holds the history's locks until it does. The next sync or restore finishes or rolls back what it began.",
      zhCN: '同步运行超过 7200 秒：同步已停止，但其进程尚未结束，在结束之前持有历史记录的锁。下一次同步或恢复会完成或回滚它已开始的更改。',
      zhTW: '同步執行超過 7200 秒：同步已停止，但其處理程序尚未結束，在結束之前持有歷史記錄的鎖。下一次同步或還原會完成或撤回它已開始的變更。',
    },
    {
      name: 'an inspection that waited without saying where and whose process has not ended',
      wire: 'The inspection waited for more than 5 seconds without going on (its file system is not responding): the inspection was stopped, but its process has not ended yet. Nothing was changed.',
      zhCN: '检查等待超过 5 秒仍未继续（其文件系统无应答）：检查已停止，但其进程尚未结束。未更改任何内容。',
      zhTW: '檢查等待超過 5 秒仍未繼續（其檔案系統無應答）：檢查已停止，但其處理程序尚未結束。未變更任何內容。',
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
    {
      name: 'a client file that kept the start from checking',
      wire: '~/.codex/config.toml does not answer (its file system is not responding): the client files were not checked at start',
      zhCN: '~/.codex/config.toml 没有响应（其文件系统无应答）：启动时未检查客户端文件',
      zhTW: '~/.codex/config.toml 沒有回應（其檔案系統無應答）：啟動時未檢查用戶端檔案',
    },
    {
      name: 'the client folders that kept the start from checking, an interrupted change waiting',
      wire: 'the client folders do not answer (their file system is not responding): an interrupted change of the client files was neither finished nor rolled back; the next start does it once they answer',
      zhCN: '客户端目录没有响应（其文件系统无应答）：客户端文件有一项中断的更改，既未完成也未回滚；待其响应后，下次启动时会处理',
      zhTW: '用戶端資料夾沒有回應（其檔案系統無應答）：用戶端檔案有一項中斷的變更，既未完成也未撤回；待其回應後，下次啟動時會處理',
    },
    {
      name: 'a write refused while an earlier interrupted change waits',
      wire: 'An interrupted change of the client files from an earlier run was neither finished nor rolled back: restart the program to finish it, then try again.',
      zhCN: '上次运行时中断的客户端文件更改既未完成也未回滚：请重新启动程序以完成它，然后再试。',
      zhTW: '上次執行時中斷的用戶端檔案變更既未完成也未撤回：請重新啟動程式以完成它，然後再試。',
    },
    {
      name: 'an overlay whose upper folder cannot be found',
      wire: 'An overlay mounted at /tmp/m (seen by codex, process 42) is made of /proc/self/fd/7, which cannot be found (named through a link or a mount since gone, or on a file system that does not answer), so it may be ~/.codex or a folder in it. Unmount it, then synchronize again.',
      zhCN: '挂载在 /tmp/m 的 overlay（codex，进程 42 可见）由 /proc/self/fd/7 组成，但找不到它（它经由已不存在的链接或挂载命名，或位于没有响应的文件系统上），因此它可能是 ~/.codex 或其中的目录。请先卸载它，再重新同步。',
      zhTW: '掛載在 /tmp/m 的 overlay（codex，處理程序 42 可見）由 /proc/self/fd/7 組成，但找不到它（它經由已不存在的連結或掛載命名，或位於沒有回應的檔案系統上），因此它可能是 ~/.codex 或其中的資料夾。請先卸載它，再重新同步。',
    },
  ];

  it.each(cases)('$name reads in every language', ({ wire, zhCN, zhTW }) => {
    expect(localizeMessage(wire, 'en')).toBe(wire);
    expect(localizeMessage(wire, 'zh-CN')).toBe(zhCN);
    expect(localizeMessage(wire, 'zh-TW')).toBe(zhTW);
  });
});
