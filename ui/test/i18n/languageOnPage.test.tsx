// Every view speaks the chosen language only: in English no Chinese character is shown, and in
// Traditional Chinese no Simplified form where the Traditional one exists. The views run in the
// plain-browser preview on demonstration data, with the back end's own messages fed through them.
import { act, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { App } from '../../src/app/App';
import { appStore } from '../../src/store/appStore';
import type { RouteKey } from '../../src/app/routes';
import { backendMessageTexts, backendWireTexts, type BackendMessageKey } from '../../src/i18n/dictionaries/backendMessages';
import { featureTexts } from '../../src/i18n/dictionaries';
import { I18nProvider, localizeMessage, type Language } from '../../src/i18n';
import { previewFixtures } from '../../src/preview/fixtures';

const routes: RouteKey[] = ['overview', 'keys', 'studio', 'usage', 'recharge', 'settings', 'account', 'clients', 'toolbox', 'backup', 'codex'];

const chinese = /[\u3400-\u9fff]/;
// Simplified forms whose Traditional form differs, among the characters these texts use.
const simplifiedOnly = new Set(
  [...'这设项数据错误网络连认证请输确删应该对话账号码钥键储载开关选择务动态户为们个时间现发过还后从来点击图标显页复预览执检测启机经验无线级变环净备历记录会进问题结实际单简体读写调试统计额余订购买兑换优协议条隐帮说装运类参样导钮门别长与并将于种几让给终紧闭处办报断块层属达迁围范权钟双获专业东电脑讯视扫'],
);

// The language names of the language select are each written in their own language on purpose.
function shownText(): string {
  const copy = document.body.cloneNode(true) as HTMLElement;
  copy.querySelectorAll('#language-select option').forEach((option) => option.remove());
  return copy.textContent ?? '';
}

const initial = appStore.getState();
beforeEach(() => appStore.setState(initial, true));
afterEach(() => window.localStorage.clear());

async function showEveryView(language: Language): Promise<Map<RouteKey, string>> {
  render(
    <I18nProvider initialLanguage={language}>
      <App />
    </I18nProvider>,
  );
  await screen.findByTestId('overview-view').catch(() => undefined);
  const texts = new Map<RouteKey, string>();
  for (const route of routes) {
    await act(async () => appStore.getState().setRoute(route));
    await act(async () => new Promise((resolve) => setTimeout(resolve, 50)));
    texts.set(route, shownText());
  }
  return texts;
}

describe('one language on a page', () => {
  it('English views show no Chinese character', async () => {
    const texts = await showEveryView('en');
    expect(texts.get('settings')).toContain('Fetch and update models automatically');
    const offending = [...texts].filter(([, text]) => chinese.test(text)).map(([route, text]) => `${route}: ${text.match(/.{0,20}[\u3400-\u9fff]+.{0,20}/)?.[0]}`);
    expect(offending).toEqual([]);
  });

  it('Traditional Chinese views show no Simplified form', async () => {
    const texts = await showEveryView('zh-TW');
    const offending = [...texts].flatMap(([route, text]) => [...text].filter((ch) => simplifiedOnly.has(ch)).map((ch) => `${route}: ${ch}`));
    expect([...new Set(offending)]).toEqual([]);
  });

  it('no Traditional Chinese entry holds a Simplified form, and no English entry a Chinese character', () => {
    const problems: string[] = [];
    for (const [feature, texts] of Object.entries(featureTexts)) {
      for (const [key, text] of Object.entries(texts['zh-TW'])) {
        const simplified = [...text].filter((ch) => simplifiedOnly.has(ch));
        if (simplified.length > 0) problems.push(`zh-TW ${feature}.${key}: ${simplified.join('')}`);
      }
      for (const [key, text] of Object.entries(texts.en)) if (chinese.test(text)) problems.push(`en ${feature}.${key}`);
    }
    expect(problems).toEqual([]);
  });
});

describe('the back end\'s fixed messages', () => {
  it.each<[string, Language, string]>([
    ['a plain message', 'en', '兑换码不能为空。'],
    ['a message with a part that varies', 'zh-TW', 'Claude Desktop 存在第三方配置条目「relay-x」'],
  ])('%s is shown in the chosen language', (_name, language, wire) => {
    const shown = localizeMessage(wire, language);
    expect(shown).not.toBe(wire);
    if (language === 'en') expect(shown).not.toMatch(chinese);
    else expect([...shown].filter((ch) => simplifiedOnly.has(ch))).toEqual([]);
  });

  it.each([
    ['its English entry', 'Enter a valid 6-digit code.', 'zh-CN', '请输入有效的 6 位验证码。'],
    ['a part that varies, kept as sent', 'Codex 存在第三方 Provider「relay-x」', 'en', 'Codex holds a third-party provider “relay-x”'],
    ['a message inside a message', '配置写入后内容已变化，请重新检测。；新链路清理未完成，旧配置仍可由备份恢复。', 'en',
      'The configuration changed after it was written; detect the clients again.; cleaning up the new link did not finish, the old configuration can still be restored from the backup.'],
    ['a wire text of its own', 'Secret Service error: account name is longer than 512 bytes', 'zh-TW', '系統金鑰服務 Secret Service（GNOME Keyring、KWallet）出錯：account name is longer than 512 bytes'],
    ['a text of the relay, unchanged', 'Invalid email or password', 'zh-CN', 'Invalid email or password'],
    ['the program\'s words for the relay\'s INVALID_CREDENTIALS', '邮箱或密码错误。', 'en', 'The email or password is wrong.'],
    ['the same in Traditional Chinese', '邮箱或密码错误。', 'zh-TW', '電子郵件或密碼錯誤。'],
    ['a count sent with "(s)"', 'pruned 3 backup(s)', 'en', 'Backups removed: 3'],
    ['a summary of a preview sent in English', 'remove matching Varnel API key while preserving other auth state', 'zh-TW', '移除 VarnelAI 寫入的 API 金鑰，保留其他登入狀態'],
    ['a preview summary in the program\'s shorthand', 'client=codex-desktop provider=Morvane websockets=disabled credential=******** endpoint=Morvane', 'zh-CN',
      '将 Codex 的服务商设为 Corvane，写入你的 API 密钥（已隐藏），并关闭 WebSocket'],
    ['a catalog summary with its count', 'modelCatalog=/home/ada/.codex/model-catalog.json models=3', 'zh-TW', 'Codex 模型目錄，共列出 3 個模型'],
    ['the four slots with their 1M models left empty', 'models=sonnet,opus,haiku,fable,,,, gateway=3p apiMode=', 'en',
      'Claude Desktop\'s four model slots (sonnet, opus, haiku, fable) go through the Corvane gateway with your API key (hidden)'],
    ['a deployment mode', 'Claude Desktop deploymentMode=3p', 'zh-CN', 'Claude Desktop 切换到第三方网关模式'],
    ['the request layer\'s failure', 'request failed with HTTP 502 Bad Gateway', 'zh-TW', '請求失敗：HTTP 502 Bad Gateway'],
    ['the request layer\'s failure behind its status', 'HTTP 404 Not Found: request failed with HTTP 404 Not Found', 'zh-CN', 'HTTP 404 Not Found：请求失败：HTTP 404 Not Found'],
    ['a relay\'s text behind our status, unchanged', 'HTTP 405 Method Not Allowed: route is gone', 'zh-CN', 'HTTP 405 Method Not Allowed：route is gone'],
    ['the relay named as the page names it', 'could not connect to Morvane', 'en', 'could not connect to Corvane'],
    ['a message with more after it, unchanged', '兑换码不能为空。 extra', 'en', '兑换码不能为空。 extra'],
    ['a batch refused before its first write', '/home/you/.codex/config.toml changed after preview; review it again；本批未写入任何文件', 'en',
      '/home/you/.codex/config.toml changed after preview; review it again; no file of this batch was written.'],
    ['a batch refused before its first write, in Traditional Chinese', '/home/you/.codex/config.toml changed after preview; review it again；本批未写入任何文件', 'zh-TW',
      '/home/you/.codex/config.toml changed after preview; review it again；本批未寫入任何檔案'],
    ['a batch written and undone', 'Generated TOML configuration failed post-write validation.；已撤销本批写入', 'en',
      'Generated TOML configuration failed post-write validation.; this batch of writes was undone.'],
    ['a link into a dotfiles folder that names no file', '~/.codex/auth.json is a link to a missing file: ~/dotfiles/codex/auth.json; restore that file or remove the link, then preview again', 'zh-TW',
      '~/.codex/auth.json 是指向不存在檔案的連結：~/dotfiles/codex/auth.json；請還原該檔案或刪除該連結，然後重新預覽'],
  ] as const)('is found by %s', (_name, wire, language, shown) => {
    expect(localizeMessage(wire, language)).toBe(shown);
  });

  // A message whose Simplified Chinese entry differs from what the program sends is found by the latter.
  it('every message is found by its Simplified Chinese text and shown in English without Chinese', () => {
    const unmatched = Object.entries(backendMessageTexts['zh-CN'])
      .map(([key, text]): [string, string] => [key, backendWireTexts[key as BackendMessageKey] ?? text])
      .filter(([key]) => key !== 'wireSecretServiceError')
      .filter(([, text]) => !text.includes('{{'))
      .filter(([key, text]) => localizeMessage(text, 'en') !== (backendMessageTexts.en as Record<string, string>)[key]);
    expect(unmatched).toEqual([]);
  });
});

// What the start-up put right after a run the previous session left unfinished: the Codex history's
// notices (sent in English) and the client files' recovery.
describe('the start-up\'s recovery notices', () => {
  const historyNotices = [
    'An interrupted history sync was finished: every conversation now names custom; backup 20261214-101500 holds the history from before it',
    'An interrupted restore of history backup 20261214-101500 could not be finished: Restored database failed its check: /home/you/.codex/state_5.sqlite (3 conversations, the backup holds 5); safety backup 20261214-101700 holds the history from before it',
    'An interrupted restore of history backup 20261214-101500 was finished; safety backup 20261214-101700 holds the history from before it',
    'Provider sync lock is unavailable: another history sync is running (process 4242)',
  ];
  const recoveries = [
    { operation: 'apply', outcome: 'incomplete', files: ['/home/you/.codex/config.toml'], failed: ['/home/you/.codex/auth.json'], refusedPath: null, keptAside: null, safetyBackup: null },
    { operation: 'restore', outcome: 'finished', files: ['/home/you/.codex/config.toml'], failed: [], refusedPath: null, keptAside: null, safetyBackup: null },
    {
      operation: 'restore',
      outcome: 'refused',
      files: [],
      failed: [],
      refusedPath: '/home/you/.ssh/authorized_keys',
      keptAside: '/home/you/.config/cloud.tessaro.varnelai/client-write-intent.json.rejected-20261215042200',
      safetyBackup: 'codex-desktop-20261215042100-0123456789abcdef0123456789abcdef-restore-safety',
    },
    {
      operation: 'restore',
      outcome: 'waits',
      files: [],
      failed: ['/home/you/.codex/config.toml'],
      refusedPath: null,
      keptAside: null,
      reason: '/home/you/.codex',
      safetyBackup: 'codex-desktop-20261215042100-0123456789abcdef0123456789abcdef-restore-safety',
    },
    {
      operation: 'apply',
      outcome: 'rolledBack',
      files: ['/home/you/.codex/auth.json'],
      failed: [],
      refusedPath: null,
      keptAside: null,
      safetyBackup: 'codex-desktop-20261215042100-0123456789abcdef0123456789abcdef-restore-safety',
    },
    { operation: null, outcome: 'unreadable', files: [], failed: [], refusedPath: null, keptAside: '/home/you/.config/x.rejected-1', safetyBackup: null },
  ] as const;

  beforeEach(() => previewFixtures.demoHistory.warnings.push(...historyNotices));
  afterEach(() => previewFixtures.demoHistory.warnings.splice(0));

  async function noticesIn(language: Language, recovery: (typeof recoveries)[number]): Promise<string[]> {
    appStore.getState().setClientRecovery({ ...recovery, files: [...recovery.files], failed: [...recovery.failed], warnings: [] });
    render(
      <I18nProvider initialLanguage={language}>
        <App />
      </I18nProvider>,
    );
    await act(async () => appStore.getState().setRoute('codex'));
    const history = [...(await screen.findByTestId('history-notices')).children].map((notice) => notice.textContent ?? '');
    await act(async () => appStore.getState().setRoute('clients'));
    const client = (await screen.findByTestId('client-recovery-notice')).textContent ?? '';
    return [...history, client];
  }

  const englishSentence = /[A-Za-z]{3,} [A-Za-z]{2,} [A-Za-z]{2,}/;

  it.each(
    recoveries.flatMap((recovery) =>
      (['en', 'zh-CN', 'zh-TW'] as const).map((language) => [language, `${recovery.operation} ${recovery.outcome}`, recovery] as const),
    ),
  )(
    'are shown in %s (client files: %s)',
    async (language, _state, recovery) => {
      const notices = await noticesIn(language, recovery);
      expect(notices).toHaveLength(historyNotices.length + 1);
      const foreign = notices.filter((notice) =>
        language === 'en' ? chinese.test(notice) : englishSentence.test(notice) || (language === 'zh-TW' && [...notice].some((ch) => simplifiedOnly.has(ch))),
      );
      expect(foreign).toEqual([]);
    },
  );

  it('keep the names, ids and counts the program sent', async () => {
    const [finished, notFinished, , locked] = await noticesIn('zh-CN', recoveries[0]);
    expect(finished).toContain('custom');
    expect(finished).toContain('20261214-101500');
    expect(notFinished).toContain('/home/you/.codex/state_5.sqlite（有 3 个会话，备份中为 5 个）');
    expect(notFinished).toContain('20261214-101700');
    expect(locked).toContain('4242');
  });
});
