// The purify card against the stand-in bridge: what it sends and how it shows the replies.
import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { appStore } from '../../src/store/appStore';
import { I18nProvider } from '../../src/i18n';
import { PurifyPanel } from '../../src/views/settings/PurifyPanel';
import { installBridge, removeBridge } from '../support/bridgeStub';

const finding = (id: string, category: string, severity: string) => ({
  id,
  category,
  severity,
  title: `title of ${id}`,
  detail: `detail of ${id}`,
  target: `/home/you/${id}`,
  action: `action of ${id}`,
  selected: true,
});

const scan = (findings: unknown[]) => ({ findings, warnings: [], scannedAt: '2026-12-14T03:00:00+00:00', gatewayBase: 'https://x/v1' });

const three = [
  finding('cc-switch:provider:p1', 'cc-switch', 'high'),
  finding('claude-desktop:orphan:o', 'claude-desktop', 'info'),
  finding('x:y', 'another-tool', 'medium'),
];

function renderPanel(language: 'en' | 'zh-CN' | 'zh-TW' = 'en') {
  return render(
    <I18nProvider initialLanguage={language}>
      <PurifyPanel />
    </I18nProvider>,
  );
}

const cleanButton = () => screen.getByTestId('purify-clean') as HTMLButtonElement;

afterEach(() => {
  removeBridge();
  appStore.setState({ toasts: [] });
});

describe('PurifyPanel', () => {
  it('never calls the environment clean when the scan could not read a place, and says which', async () => {
    const unread = { ...scan([]), warnings: ['Codex config.toml 无法读取，已跳过：~/.codex/config.toml is not a regular file'] };
    installBridge({ scan_environment_purify: { status: 200, body: unread } });
    renderPanel();
    await waitFor(() => expect(screen.getByTestId('purify-warnings')).toBeInTheDocument());
    expect(screen.getByTestId('purify-warnings').textContent).toContain(
      'Codex config.toml could not be read and was skipped: ~/.codex/config.toml is not a regular file',
    );
    expect(screen.getByTestId('purify-panel').textContent).not.toContain('no third-party takeover configs found.');
    expect(
      screen.getAllByText('Checked Claude Desktop, Codex and CC Switch: no third-party takeover configs found in what could be read; see the scan warnings.'),
    ).toHaveLength(1);
    expect(screen.getByTestId('purify-badge').textContent).toBe('1 scan warning');
  });

  // The warnings as the scan sends them: each sentence, and its parts.
  const toml =
    'a trailing comma in an inline table (TOML 1.1) cannot be edited safely here: Codex reads it, but this program reads TOML 1.0 only; remove the comma before the closing brace, then try again';
  const warned = {
    ...scan([]),
    warnings: [
      'Claude Desktop 的 appliedId 指向不存在的条目：gone',
      `Codex config.toml 解析失败，已跳过：~/.codex/config.toml line 3: ${toml}`,
      '无法读取 CC Switch 数据库：~/.cc-switch/cc-switch.db is not a regular file',
    ],
    warningDetails: [
      { kind: 'applied-id-missing', file: '~/.config/Claude-3p/configLibrary/_meta.json', line: null, detail: 'gone' },
      { kind: 'codex-config-unparsable', file: '~/.codex/config.toml', line: 3, detail: toml },
      { kind: 'cc-switch-unreadable', file: '~/.cc-switch/cc-switch.db', line: null, detail: '~/.cc-switch/cc-switch.db is not a regular file' },
    ],
  };

  it.each([
    [
      'en',
      '3 scan warnings',
      [
        '~/.config/Claude-3p/configLibrary/_meta.json: appliedId names an entry that does not exist (gone).',
        'Codex was skipped: ~/.codex/config.toml could not be parsed (line 3).',
        'CC Switch was skipped: ~/.cc-switch/cc-switch.db could not be read.',
      ],
      [toml, '~/.cc-switch/cc-switch.db is not a regular file'],
    ],
    [
      'zh-CN',
      '3 条扫描警告',
      [
        '~/.config/Claude-3p/configLibrary/_meta.json：appliedId 指向不存在的条目（gone）。',
        '已跳过 Codex：~/.codex/config.toml 第 3 行无法解析。',
        '已跳过 CC Switch：无法读取 ~/.cc-switch/cc-switch.db。',
      ],
      [toml, '~/.cc-switch/cc-switch.db 不是普通文件'],
    ],
    [
      'zh-TW',
      '3 則掃描警告',
      [
        '~/.config/Claude-3p/configLibrary/_meta.json：appliedId 指向不存在的項目（gone）。',
        '已略過 Codex：~/.codex/config.toml 第 3 行無法解析。',
        '已略過 CC Switch：無法讀取 ~/.cc-switch/cc-switch.db。',
      ],
      [toml, '~/.cc-switch/cc-switch.db 不是一般檔案'],
    ],
  ] as const)('in %s puts each warning on a line of its own naming its file, the reader\'s words apart, under a short badge', async (language, badge, lines, details) => {
    installBridge({ scan_environment_purify: { status: 200, body: warned } });
    renderPanel(language);
    await waitFor(() => expect(screen.getAllByTestId('purify-warning')).toHaveLength(3));
    const items = screen.getAllByTestId('purify-warning');
    expect(items.map((item) => item.firstElementChild?.textContent)).toEqual(lines);
    expect(screen.getAllByTestId('purify-warning-detail').map((detail) => detail.textContent)).toEqual(details);
    expect(screen.getByTestId('purify-badge').textContent).toBe(badge);
    // The heading is an element of its own, not the start of the first warning's text.
    expect(screen.getByTestId('purify-warnings').firstElementChild?.tagName).toBe('STRONG');
  });

  it.each([
    ['en', 1, 'cc-switch.db: deleted 1 Claude Desktop provider entry'],
    ['en', 2, 'cc-switch.db: deleted 2 Claude Desktop provider entries'],
    ['zh-CN', 1, 'cc-switch.db：删除 1 条 Claude Desktop 服务商记录'],
    ['zh-TW', 2, 'cc-switch.db：刪除 2 筆 Claude Desktop 服務商記錄'],
  ] as const)('in %s counts %i deleted provider with its noun agreeing', async (language, count, said) => {
    installBridge({
      scan_environment_purify: { status: 200, body: scan([finding('cc-switch:provider:p1', 'cc-switch', 'high')]) },
      purify_environment: {
        status: 200,
        body: {
          backupId: 'purify-1',
          outcomes: [
            {
              id: 'cc-switch:batch',
              category: 'cc-switch',
              title: 't',
              success: true,
              changed: [`cc-switch.db: 删除 ${count} 条 claude-desktop provider`],
              message: 'CC Switch 的 settings.json 无法读取，其中的 currentProviderClaudeDesktop 可能仍指向已删除的 provider「Relay One」：~/.cc-switch/settings.json is not valid JSON (line 1, column 67)',
            },
          ],
          warnings: [],
          remaining: 0,
        },
      },
    });
    renderPanel(language);
    await waitFor(() => expect(screen.getAllByTestId('purify-finding')).toHaveLength(1));
    fireEvent.click(cleanButton());
    fireEvent.click(screen.getByTestId('purify-confirm-confirm'));
    await waitFor(() => expect(screen.getByTestId('purify-report')).toBeInTheDocument());
    const report = screen.getByTestId('purify-report').textContent ?? '';
    expect(report).toContain(said);
    expect(report).toContain(
      {
        en: 'CC Switch settings.json could not be read, so its currentProviderClaudeDesktop may still name the deleted provider “Relay One”',
        'zh-CN': 'CC Switch 的 settings.json 无法读取，其中的 currentProviderClaudeDesktop 可能仍指向已删除的服务商“Relay One”',
        'zh-TW': 'CC Switch 的 settings.json 無法讀取，其中的 currentProviderClaudeDesktop 可能仍指向已刪除的服務商「Relay One」',
      }[language],
    );
  });

  // The advice on a TOML 1.1 form is the program's own sentence: the page says it in its language
  // from the form the scan names; the parser's own words stay as they are.
  const tomlWarning = (construct: string, written: string, replacement: string) => ({
    ...scan([]),
    warnings: [`Codex config.toml 解析失败，已跳过：~/.codex/config.toml line 3: ${toml}`],
    warningDetails: [
      {
        kind: 'codex-config-unparsable',
        file: '~/.codex/config.toml',
        line: 3,
        detail: toml,
        detailKind: 'toml-1.1-form',
        detailParts: { construct, written, replacement },
      },
    ],
  });

  it.each([
    [
      'en',
      ['inline-table-trailing-comma', '', ''],
      'A trailing comma in an inline table (TOML 1.1) cannot be edited safely here: Codex reads it, but VarnelAI reads TOML 1.0 only. Remove the comma before the closing brace, then scan again.',
    ],
    [
      'zh-CN',
      ['inline-table-trailing-comma', '', ''],
      '内联表末尾的逗号（TOML 1.1 写法）：Codex 能读取，但 VarnelAI 只读取 TOML 1.0，无法在此安全修改。请删除右花括号前的逗号，然后重新扫描。',
    ],
    [
      'zh-TW',
      ['escape-x', '\\x1b', '\\u001B'],
      '跳脫序列 \\x1b（TOML 1.1 寫法）：Codex 能讀取，但 VarnelAI 只讀取 TOML 1.0，無法在此安全修改。請將其改寫為 \\u001B，然後重新掃描。',
    ],
    [
      'zh-CN',
      ['date-time-without-seconds', '07:32', '07:32:00'],
      '不带秒的日期时间（TOML 1.1 写法）：Codex 能读取，但 VarnelAI 只读取 TOML 1.0，无法在此安全修改。请补上秒数（07:32:00），然后重新扫描。',
    ],
    [
      'zh-TW',
      ['inline-table-line-break', '', ''],
      '行內表格中的換行（TOML 1.1 寫法）：Codex 能讀取，但 VarnelAI 只讀取 TOML 1.0，無法在此安全修改。請將行內表格寫在同一行，或改寫為獨立的 [table]，然後重新掃描。',
    ],
  ] as const)('in %s words the advice on a TOML 1.1 form itself', async (language, [construct, writtenForm, replacement], said) => {
    installBridge({ scan_environment_purify: { status: 200, body: tomlWarning(construct, writtenForm, replacement) } });
    renderPanel(language);
    await waitFor(() => expect(screen.getByTestId('purify-warning-detail').textContent).toBe(said));
    // A sentence of the page's, not the reader's words in their monospaced type.
    expect(screen.getByTestId('purify-warning-detail').className).not.toContain('vp-mono');
  });

  it('shows a form it does not know as the program sent it', async () => {
    installBridge({ scan_environment_purify: { status: 200, body: tomlWarning('a-form-of-later', '', '') } });
    renderPanel('zh-CN');
    await waitFor(() => expect(screen.getByTestId('purify-warning-detail').textContent).toBe(toml));
  });

  // Warnings that say a place was not read at all, by the place they concern.
  const skipping = {
    claude: { text: 'Claude Desktop 配置库的 _meta.json 无法读取，已跳过：x', kind: 'library-meta-unreadable', file: '~/.config/Claude-3p/configLibrary/_meta.json' },
    codex: { text: 'Codex config.toml 无法读取，已跳过：x', kind: 'codex-config-unreadable', file: '~/.codex/config.toml' },
    ccSwitch: { text: '无法读取 CC Switch 数据库：x', kind: 'cc-switch-unreadable', file: '~/.cc-switch/cc-switch.db' },
  };
  const skipped = (...places: (typeof skipping)[keyof typeof skipping][]) => ({
    ...scan([]),
    warnings: places.map((place) => place.text),
    warningDetails: places.map((place) => ({ kind: place.kind, file: place.file, line: null, detail: 'x' })),
  });

  it.each([
    ['en', skipped(skipping.claude, skipping.codex, skipping.ccSwitch), 'Nothing could be checked: Claude Desktop, Codex and CC Switch were all skipped; see the scan warnings.'],
    ['zh-CN', skipped(skipping.claude, skipping.codex, skipping.ccSwitch), '未能检查任何位置：Claude Desktop、Codex 和 CC Switch 均已跳过；请查看扫描警告。'],
    ['zh-TW', skipped(skipping.claude, skipping.codex, skipping.ccSwitch), '未能檢查任何位置：Claude Desktop、Codex 和 CC Switch 均已略過；請查看掃描警告。'],
    ['en', skipped(skipping.codex), 'Checked Claude Desktop and CC Switch: no third-party takeover configs found. Not checked: Codex; see the scan warnings.'],
    ['zh-CN', skipped(skipping.ccSwitch, skipping.claude), '已检查 Codex：未发现第三方接管配置。未能检查：Claude Desktop 和 CC Switch；请查看扫描警告。'],
    ['zh-TW', skipped(skipping.codex), '已檢查 Claude Desktop 和 CC Switch：未發現第三方接管設定。未能檢查：Codex；請查看掃描警告。'],
  ] as const)('in %s claims to have checked only the places it read', async (language, body, said) => {
    installBridge({ scan_environment_purify: { status: 200, body } });
    renderPanel(language);
    await waitFor(() => expect(screen.getByTestId('purify-clean-note').textContent).toBe(said));
  });

  // A cleanup that did not do all it was asked, as the program answers it.
  const cleanupReply = (body: unknown) => ({
    scan_environment_purify: { status: 200, body: scan([finding('cc-switch:provider:p1', 'cc-switch', 'high')]) },
    purify_environment: { status: 200, body },
  });
  async function cleanAll() {
    await waitFor(() => expect(screen.getAllByTestId('purify-finding')).toHaveLength(1));
    fireEvent.click(cleanButton());
    fireEvent.click(screen.getByTestId('purify-confirm-confirm'));
    await waitFor(() => expect(screen.getByTestId('purify-report')).toBeInTheDocument());
  }

  it.each([
    ['en', 'Nothing was cleaned.', "cc-switch (process 4242) has ~/.cc-switch/cc-switch.db open, so the cleanup left it as it is. Quit CC Switch and try again."],
    ['zh-CN', '未清理任何项目。', 'cc-switch（进程 4242）正在使用 ~/.cc-switch/cc-switch.db，本次清理未改动它。请先退出 CC Switch 再重试。'],
    ['zh-TW', '未清理任何項目。', 'cc-switch（處理程序 4242）正在使用 ~/.cc-switch/cc-switch.db，'],
  ] as const)('in %s a cleanup refused while a program holds CC Switch\'s database says nothing was cleaned and why, with no backup', async (language, summary, why) => {
    const held = 'cc-switch（进程 4242）正在使用 ~/.cc-switch/cc-switch.db';
    installBridge(
      cleanupReply({
        backupId: '',
        outcomes: [{ id: 'cc-switch:batch', category: 'cc-switch', title: 't', success: false, changed: [], message: held }],
        warnings: [`${held}，已跳过 CC Switch 数据库清理。请先退出 CC Switch 再重试。`],
        remaining: 1,
      }),
    );
    renderPanel(language);
    await cleanAll();
    expect(screen.getByTestId('purify-summary').textContent).toBe(summary);
    expect(screen.getByTestId('purify-summary').className).toContain('vp-alert-warning');
    const [row] = screen.getAllByTestId('purify-outcome');
    expect(row.dataset.mark).toBe('failed');
    expect(row.textContent).toContain(why);
    // Said once: no line under the rows repeats it.
    expect(screen.getByTestId('purify-report').textContent?.split(why)).toHaveLength(2);
    expect(screen.queryByTestId('purify-backup-id')).toBeNull();
    // Told in the card alone: no toast lies over the lines it speaks of.
    expect(appStore.getState().toasts).toEqual([]);
  });

  it('marks a category that did part of its work with the warning mark and colour, never the success one', async () => {
    installBridge(
      cleanupReply({
        backupId: 'purify-20261216040000',
        outcomes: [
          {
            id: 'cc-switch:batch',
            category: 'cc-switch',
            title: 't',
            success: true,
            changed: ['cc-switch.db: 删除 1 条 claude-desktop provider'],
            message: 'CC Switch 的 settings.json 无法读取，其中的 currentProviderClaudeDesktop 可能仍指向已删除的 provider「Relay One」：~/.cc-switch/settings.json is not valid JSON (line 1, column 2)',
          },
        ],
        warnings: [],
        remaining: 0,
      }),
    );
    renderPanel();
    await cleanAll();
    const [row] = screen.getAllByTestId('purify-outcome');
    expect(row.dataset.mark).toBe('partial');
    // The mark is said in words a sighted reader sees, beside its sign, in the warning colour.
    const mark = screen.getByTestId('purify-outcome-mark');
    expect(mark.textContent).toBe('Partly cleaned');
    expect(mark.className).toContain('vp-text-warning');
    expect(mark.querySelector('svg')?.getAttribute('aria-hidden')).toBe('true');
    expect(row.querySelector('.vp-text-success')).toBeNull();
    expect(screen.getByTestId('purify-summary').textContent).toBe('Cleanup finished with problems. Review the results.');
    // Something changed: its backup is named.
    expect(screen.getByTestId('purify-backup-id').textContent).toBe('Backup: purify-20261216040000');
    expect(appStore.getState().toasts).toEqual([]);
  });

  it('scans on opening and labels every finding by its category and severity', async () => {
    installBridge({ scan_environment_purify: { status: 200, body: scan(three) } });
    renderPanel();
    await waitFor(() => expect(screen.getAllByTestId('purify-finding')).toHaveLength(3));
    const [first, second, third] = screen.getAllByTestId('purify-finding');
    expect(first.textContent).toContain('CC Switch');
    expect(first.textContent).toContain('Causes unavailability');
    expect(second.textContent).toContain('Leftover file');
    expect(third.textContent).toContain('another-tool');
    expect(third.textContent).toContain('Potential takeover');
    expect(screen.getByTestId('purify-count').textContent).toBe('3 items need attention');
    expect(cleanButton().textContent).toBe('Clean');
  });

  it('removes only the chosen findings and scans again after the removal', async () => {
    let scans = 0;
    const bridge = installBridge({
      scan_environment_purify: () => ({ status: 200, body: scan(++scans === 1 ? three : three.slice(0, 2)) }),
      purify_environment: {
        status: 200,
        body: {
          backupId: 'purify-20261214030000',
          outcomes: [
            { id: 'cc-switch:batch', category: 'cc-switch', title: 't', success: true, changed: ['cc-switch.db: 删除 1 条 claude-desktop provider'], message: '' },
          ],
          warnings: [],
          remaining: 2,
        },
      },
    });
    renderPanel();
    await waitFor(() => expect(screen.getAllByTestId('purify-finding')).toHaveLength(3));

    fireEvent.click(screen.getByTestId('purify-select-claude-desktop:orphan:o'));
    expect(cleanButton().textContent).toBe('Clean selected');
    fireEvent.click(cleanButton());
    expect(screen.getByTestId('purify-confirm').textContent).toContain('The following 2 third-party');
    // The list the sentence announces: each chosen finding by its category, title and file, the unchosen one left out.
    expect(screen.getAllByTestId('purify-confirm-item').map((item) => item.textContent)).toEqual([
      'CC Switchtitle of cc-switch:provider:p1/home/you/cc-switch:provider:p1',
      'another-tooltitle of x:y/home/you/x:y',
    ]);
    fireEvent.click(screen.getByTestId('purify-confirm-confirm'));

    await waitFor(() => expect(screen.getByTestId('purify-backup-id').textContent).toBe('Backup: purify-20261214030000'));
    const sent = bridge.calls.find((call) => call.command === 'purify_environment');
    expect(sent?.args).toEqual({ ids: ['cc-switch:provider:p1', 'x:y'] });
    await waitFor(() => expect(screen.getAllByTestId('purify-finding')).toHaveLength(2));
    expect(screen.getByTestId('purify-summary').textContent).toBe('Cleanup finished, 2 items remaining.');
    expect(appStore.getState().toasts).toEqual([]);
  });

  it.each([
    ['en', 'Checked Claude Desktop, Codex and CC Switch: no third-party takeover configs found.'],
    ['zh-CN', '已检查 Claude Desktop、Codex 和 CC Switch：未发现第三方接管配置。'],
    ['zh-TW', '已檢查 Claude Desktop、Codex 和 CC Switch：未發現第三方接管設定。'],
  ] as const)('in %s an empty scan names the places it checked', async (language, said) => {
    installBridge({ scan_environment_purify: { status: 200, body: scan([]) } });
    renderPanel(language);
    await waitFor(() => expect(screen.getByTestId('purify-clean-note').textContent).toBe(said));
  });

  it.each([
    [
      'en',
      'Delete the provider record with its endpoint and health rows, and clear the current pointer when it names this provider; the gateway token is shared by the providers and is deleted only when every Claude Desktop provider is deleted together',
    ],
    ['zh-CN', '删除该服务商记录及其端点与健康检查记录，当前指针指向它时一并清除；网关令牌由各服务商共用，仅在全部 Claude Desktop 服务商一并删除时才删除'],
    ['zh-TW', '刪除該服務商記錄及其端點與健康檢查記錄，目前指標指向它時一併清除；閘道權杖由各服務商共用，僅在全部 Claude Desktop 服務商一併刪除時才刪除'],
  ] as const)('in %s a CC Switch provider beside others says what its clean-up takes', async (language, said) => {
    const beside = {
      ...finding('cc-switch:provider:p1', 'cc-switch', 'high'),
      action: '删除该 provider 记录及其 endpoint 与健康检查记录，当前指针指向它时一并清除；网关令牌由各 provider 共用，仅在全部 Claude Desktop provider 一并删除时才删除',
    };
    installBridge({ scan_environment_purify: { status: 200, body: scan([beside]) } });
    renderPanel(language);
    await waitFor(() => expect(screen.getByTestId('purify-finding').textContent).toContain(`→ ${said}`));
  });

  it('cannot clean with nothing chosen', async () => {
    installBridge({ scan_environment_purify: { status: 200, body: scan(three.slice(0, 1)) } });
    renderPanel();
    await waitFor(() => expect(cleanButton().disabled).toBe(false));
    fireEvent.click(screen.getByTestId('purify-select-cc-switch:provider:p1'));
    expect(cleanButton().disabled).toBe(true);
  });

  it('keeps the findings and the selection when the removal fails, and says why', async () => {
    installBridge({
      scan_environment_purify: { status: 200, body: scan(three) },
      purify_environment: { status: 400, body: { code: 'toolOperationFailed', message: 'disk full', retryable: false } },
    });
    renderPanel();
    await waitFor(() => expect(screen.getAllByTestId('purify-finding')).toHaveLength(3));
    fireEvent.click(cleanButton());
    fireEvent.click(screen.getByTestId('purify-confirm-confirm'));
    await waitFor(() => expect(screen.getByTestId('purify-error').textContent).toContain('disk full'));
    expect(appStore.getState().toasts).toEqual([]);
    expect(screen.getAllByTestId('purify-finding')).toHaveLength(3);
    expect(cleanButton().textContent).toBe('Clean');
  });

  // The scan's texts exactly as the program writes them (in Simplified Chinese).
  const written = {
    id: 'codex:provider:foreign',
    category: 'codex',
    severity: 'medium',
    title: 'Codex 存在第三方 Provider「foreign」',
    detail: 'base_url = https://takeover.example.com/v1，不属于VarnelAI 或 OpenAI 官方。',
    target: '/home/you/.codex/config.toml',
    action: '从 config.toml 删除该 provider；若它是当前 model_provider 则一并清除引用',
    selected: true,
  };
  const orphan = {
    ...written,
    id: 'claude-desktop:orphan:left',
    category: 'claude-desktop',
    severity: 'info',
    title: 'Claude Desktop 残留未登记的配置文件 left.json',
    detail: '该文件未在 _meta.json 登记，属于其他工具遗留。',
    target: '/home/you/.config/Claude-3p/configLibrary/left.json',
    action: '删除该残留配置文件',
  };

  it.each([
    [
      'en',
      'Codex holds a third-party provider “foreign”',
      'base_url = https://takeover.example.com/v1, which belongs neither to VarnelAI nor to OpenAI.',
      '→ Delete the provider from config.toml; when it is the current model_provider, clear that reference too',
      '→ Delete the leftover configuration file',
    ],
    [
      'zh-TW',
      'Codex 存在第三方服務商「foreign」',
      'base_url = https://takeover.example.com/v1，不屬於 VarnelAI 或 OpenAI 官方。',
      '→ 從 config.toml 刪除該服務商；若它是目前 model_provider 則一併清除參照',
      '→ 刪除該殘留設定檔',
    ],
  ] as const)('shows every line of a finding in %s, the paths as they are', async (language, title, detail, action, orphanAction) => {
    installBridge({ scan_environment_purify: { status: 200, body: scan([written, orphan]) } });
    renderPanel(language);
    await waitFor(() => expect(screen.getAllByTestId('purify-finding')).toHaveLength(2));
    const [provider, left] = screen.getAllByTestId('purify-finding');
    expect(provider.querySelector('.vp-purify-title')?.textContent).toBe(title);
    expect(provider.textContent).toContain(detail);
    expect(provider.textContent).toContain('/home/you/.codex/config.toml');
    expect(provider.textContent).toContain(action);
    expect(left.textContent).toContain(orphanAction);
    expect(provider.textContent).not.toMatch(/删除|清除引用/);
  });

  it.each([
    [
      'en',
      'This file cannot be changed line by line: removing this item writes it anew as a whole, without its comments and with its keys reordered.',
      '/home/you/.codex/config.toml will be written anew as a whole: its comments will be lost and its keys reordered. The backup keeps the file as it is now.',
    ],
    [
      'zh-CN',
      '该文件无法逐行修改：移除此项会整体重写该文件，注释不会保留，键的顺序也会改变。',
      '/home/you/.codex/config.toml 将被整体重写：注释会丢失，键的顺序会改变。备份会保存该文件现在的内容。',
    ],
    [
      'zh-TW',
      '此檔案無法逐行修改：移除此項會整體重寫該檔案，註解不會保留，鍵的順序也會改變。',
      '/home/you/.codex/config.toml 將被整體重寫：註解會遺失，鍵的順序會改變。備份會保存該檔案現在的內容。',
    ],
  ] as const)('says in %s before the confirmation when a chosen removal writes the whole file anew', async (language, note, warning) => {
    const rewriting = { ...written, rewritesWholeFile: true };
    installBridge({ scan_environment_purify: { status: 200, body: scan([rewriting, orphan]) } });
    renderPanel(language);
    await waitFor(() => expect(screen.getAllByTestId('purify-finding')).toHaveLength(2));
    const notes = screen.getAllByTestId('purify-rewrite-note');
    expect(notes).toHaveLength(1);
    expect(notes[0].textContent).toBe(note);
    expect(screen.getAllByTestId('purify-finding')[0].contains(notes[0])).toBe(true);

    fireEvent.click(cleanButton());
    expect(screen.getByTestId('purify-confirm-rewrite').textContent).toBe(warning);
    fireEvent.click(screen.getByTestId('purify-confirm-cancel'));

    // Without that finding chosen, the confirmation has nothing of the kind to say.
    fireEvent.click(screen.getByTestId('purify-select-codex:provider:foreign'));
    fireEvent.click(cleanButton());
    expect(screen.getByTestId('purify-confirm')).toBeTruthy();
    expect(screen.queryByTestId('purify-confirm-rewrite')).toBeNull();
  });

  it('does not scan on opening in a plain browser, where there is no machine to scan', async () => {
    renderPanel();
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(screen.queryByTestId('purify-scanning')).toBeNull();
    expect(screen.getByTestId('purify-scan').textContent).toBe('Scan');
    // Nothing was checked, so nothing is said to be clean.
    expect(screen.getByTestId('purify-clean-note').textContent).toBe('Not scanned yet.');
    expect(screen.getByTestId('purify-panel').textContent).not.toContain('Checked');
  });
});
