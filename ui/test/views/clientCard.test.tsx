// The client card, the families it sits in and the configuration preview with its line difference.
import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { ClientRecord, PreviewFile } from '../../src/api/types';
import { I18nProvider } from '../../src/i18n';
import { ClientCard } from '../../src/views/clients/ClientCard';
import { ClientFamilies } from '../../src/views/clients/ClientFamilies';
import { ConfigPreviewPanel } from '../../src/views/clients/ConfigPreviewPanel';
import { lineDiff, type DiffRow } from '../../src/views/clients/lineDiff';
import { ClientRecoveryNotice } from '../../src/views/clients/ClientRecoveryNotice';
import { normalizeWriteRecovery } from '../../src/api/normalizers';
import { appStore } from '../../src/store/appStore';

const en = (ui: React.ReactNode) =>
  render(
    <I18nProvider initialLanguage="en">
      {ui}
    </I18nProvider>,
  );

describe('lineDiff', () => {
  const row = (kind: DiffRow['kind'], text: string): DiffRow => ({ kind, text });
  const cases: [string, string | null, string | null, DiffRow[]][] = [
    ['an inserted line is the only difference', 'a\nb\nc', 'a\nx\nb\nc', [row('same', 'a'), row('added', 'x'), row('same', 'b'), row('same', 'c')]],
    ['a replaced line is removed then added', 'a\nb\nc', 'a\nB\nc', [row('same', 'a'), row('removed', 'b'), row('added', 'B'), row('same', 'c')]],
    ['blank lines and CRLF are not differences', 'a\r\n\r\nb', 'a\nb', [row('same', 'a'), row('same', 'b')]],
    ['no old text', null, 'x', [row('added', 'x')]],
    ['a removed tail', 'a\nb\n', 'a\n', [row('same', 'a'), row('removed', 'b')]],
  ];
  it.each(cases)('%s', (_name, before, after, expected) => {
    expect(lineDiff(before, after)).toEqual(expected);
  });
});

const codex: ClientRecord = {
  id: 'codex-desktop',
  name: 'ChatGPT Desktop',
  installed: true,
  configured: true,
  path: '/opt/codex/codex',
  configPath: 'C:\\Users\\you\\.codex\\config.toml',
  configuredKey: 'sk-vrn••••82c1',
  model: 'gpt-5.4',
  connectivity: { state: 'degraded', baseUrl: 'https://gw.example/v1' },
};

const noop = () => {};

function card(client: ClientRecord, extra: Partial<React.ComponentProps<typeof ClientCard>> = {}) {
  return en(<ClientCard client={client} gatewayBase="https://default.example/v1" onConfigure={noop} onLaunch={noop} onRefreshVersion={noop} {...extra} />);
}

describe('ClientCard', () => {
  it('tells, in the page\'s language, which of the client\'s files could not be read and why', () => {
    render(
      <I18nProvider initialLanguage="zh-CN">
        <ClientCard
          client={{ ...codex, configured: false, warnings: ['~/.codex/config.toml is a folder, not a file'] }}
          gatewayBase="https://default.example/v1"
          onConfigure={noop}
          onLaunch={noop}
          onRefreshVersion={noop}
        />
      </I18nProvider>,
    );
    expect(screen.getByText('~/.codex/config.toml 是文件夹，不是文件')).toBeInTheDocument();
  });

  it('shows the connection state in its tone, the file name and the configured key', () => {
    card(codex, { configuredKeyName: 'Daily development' });
    expect(screen.getByText('Degraded')).toHaveAttribute('data-tone', 'warning');
    expect(screen.getByText('config.toml')).toBeInTheDocument();
    expect(screen.getByText('Daily development')).toBeInTheDocument();
    expect(screen.getByText('https://gw.example/v1')).toBeInTheDocument();
    expect(screen.getByText('Reset Codex configuration')).toBeInTheDocument();
  });

  it.each([
    ['set to the relay: the address its file uses', { configuredBaseUrl: 'https://api.corvane.example/v1', configuredForRelay: true }, 'Configured', 'https://api.corvane.example/v1'],
    ['set to another provider: that address, not ours', { configuredBaseUrl: 'https://api.elsewhere.example/v1', configuredForRelay: false }, 'Another provider', 'https://api.elsewhere.example/v1'],
    ['set to a provider its file does not define', { configuredForRelay: false }, 'Another provider', 'Not named in its configuration'],
  ])('names where a configured client sends its requests: %s', (_name, where, badge, address) => {
    card({ ...codex, ...where });
    expect(screen.getByText(badge)).toBeInTheDocument();
    expect(screen.getByTestId('client-address-codex-desktop')).toHaveTextContent(address);
    expect(screen.queryByText('Authorization URL')).toBeNull();
    expect(screen.queryByText('https://gw.example/v1')).toBeNull();
  });

  it('names no address for a client that is not configured', () => {
    card({ ...codex, configured: false, configuredKey: null, connectivity: { state: 'unconfigured', baseUrl: 'https://gw.example/v1' } });
    expect(screen.queryByTestId('client-address-codex-desktop')).toBeNull();
  });

  it('shows an update with an unknown current version as "-" → latest', () => {
    card({ ...codex, version: { latest: '2.0.0', updateAvailable: true }, connectivity: null });
    expect(screen.getByText('Version unknown')).toBeInTheDocument();
    expect(screen.getByText('Version - → 2.0.0')).toBeInTheDocument();
  });

  it('hands each action its client id and offers no launch for a missing client', () => {
    const calls: string[] = [];
    card(
      { id: 'claude-desktop', name: 'Claude Desktop', installed: false, connectivity: { state: 'unconfigured' } },
      { onConfigure: (id) => calls.push(`configure ${id}`), onRefreshVersion: (id) => calls.push(`refresh ${id}`) },
    );
    expect(screen.queryByText('Launch')).toBeNull();
    expect(screen.queryByText('Reset Codex configuration')).toBeNull();
    fireEvent.click(screen.getByText('Configure'));
    fireEvent.click(screen.getByLabelText('Refresh versions'));
    expect(calls).toEqual(['configure claude-desktop', 'refresh claude-desktop']);
    expect(screen.getAllByText('Not configured').length).toBeGreaterThan(1);
  });
});

describe('ClientFamilies', () => {
  it('puts Claude first and leaves out what is not a desktop client', () => {
    en(
      <ClientFamilies
        clients={[codex, { id: 'node', name: 'Node' }, { id: 'claude-desktop', name: 'Claude Desktop' }]}
        render={(client) => <span>{client.id}</span>}
      />,
    );
    expect(screen.getAllByRole('region').map((section) => section.getAttribute('aria-label'))).toEqual(['Claude Desktop', 'ChatGPT Desktop']);
  });
});

describe('ConfigPreviewPanel', () => {
  const files: PreviewFile[] = [
    { path: '/h/.codex/config.toml', exists: true, beforeHash: 'aa', afterHash: 'bb', changes: ['provider=x'], oldContent: 'model = "a"\n', newContent: 'model = "b"\n' },
    { path: '/h/.codex/auth.json', exists: false, beforeHash: '', changes: [] },
  ];

  it('shows the rows of the difference once a file is expanded, and no change for a file without contents', () => {
    en(<ConfigPreviewPanel files={files} expiresAt="2026-12-14T03:00:00Z" />);
    expect(screen.getByText('Will be modified')).toBeInTheDocument();
    expect(screen.getByText('New file')).toBeInTheDocument();
    expect(screen.getByText('File hash: aa → bb')).toBeInTheDocument();
    expect(screen.queryByTestId('preview-diff')).toBeNull();
    const [first, second] = screen.getAllByRole('button', { name: /Configuration preview/ });
    fireEvent.click(first);
    const diff = screen.getByTestId('preview-diff');
    expect([...diff.querySelectorAll('.vp-diff-row')].map((row) => row.className)).toEqual(['vp-diff-row vp-diff-removed', 'vp-diff-row vp-diff-added']);
    expect(diff.querySelector('.vp-diff-old')).toHaveTextContent('model = "a"');
    expect(diff.querySelector('.vp-diff-new')).toHaveTextContent('model = "b"');
    fireEvent.click(second);
    expect(screen.getAllByText('No change')).toHaveLength(2);
  });

  it('marks only the lines that change, says when a file keeps its content, and names what else the write does', () => {
    const kept = 'approval_policy = "never"\n# mine\n[mcp]\ncommand = "x"\n';
    const edited: PreviewFile[] = [
      {
        path: '/h/.codex/config.toml',
        exists: true,
        beforeHash: 'aa',
        afterHash: 'bb',
        changes: ['provider=x'],
        notes: ['madePrivate', 'fullRewrite', 'somethingNew'],
        oldContent: kept,
        newContent: 'model = "gpt-5"\n' + kept.replace('# mine\n', '# mine\nmodel_provider = "m"\n'),
      },
      { path: '/h/.codex/model-catalog.json', exists: true, beforeHash: 'cc', afterHash: 'cc', changes: ['models=1'], oldContent: '{}', newContent: '{}' },
      { path: '/h/.codex/auth.json', exists: false, beforeHash: '', afterHash: 'dd', changes: [], notes: ['danglingLink'], newContent: '{}' },
    ];
    en(<ConfigPreviewPanel files={edited} />);
    expect(screen.getAllByText('Will be modified')).toHaveLength(1);
    expect(screen.getByTestId('preview-file-unchanged')).toHaveTextContent('No change');
    expect(screen.getByText(/^made private/)).toBeInTheDocument();
    expect(screen.getByText(/^written anew/)).toBeInTheDocument();
    expect(screen.getByText(/^not written: it is a link to a file that does not exist/)).toBeInTheDocument();
    expect(screen.queryByText('somethingNew')).toBeNull();
    fireEvent.click(screen.getAllByRole('button', { name: /Configuration preview/ })[0]);
    const rows = [...screen.getByTestId('preview-diff').querySelectorAll('.vp-diff-row')];
    expect(rows.map((row) => [row.className.replace('vp-diff-row vp-diff-', ''), row.textContent?.slice(1)])).toEqual([
      ['added', 'model = "gpt-5"'],
      ['same', 'approval_policy = "never"'],
      ['same', '# mine'],
      ['added', 'model_provider = "m"'],
      ['same', '[mcp]'],
      ['same', 'command = "x"'],
    ]);
  });
});

describe('ClientRecoveryNotice', () => {
  it('tells what the start did about an unfinished write until dismissed, and nothing else', () => {
    expect(normalizeWriteRecovery({ operation: 'apply', outcome: 'maybe' })).toBeNull();
    expect(normalizeWriteRecovery(null)).toBeNull();
    const cases: [unknown, RegExp][] = [
      [{ operation: 'apply', outcome: 'rolledBack', files: ['/h/.codex/config.toml'], failed: [] }, /back as they were before that change/],
      [{ operation: 'restore', outcome: 'finished', files: ['/h/.codex/auth.json'], failed: [] }, /restore has now been finished/],
      [{ operation: 'apply', outcome: 'incomplete', files: [], failed: ['/h/.codex/auth.json', 7] }, /could not be put back: \/h\/\.codex\/auth\.json\./],
      [
        { operation: 'apply', outcome: 'incomplete', files: ['/h/.codex/config.toml'], failed: ['/h/.codex/auth.json'] },
        /back as they were before the change: \/h\/\.codex\/config\.toml/,
      ],
      [
        {
          operation: 'restore',
          outcome: 'refused',
          files: [],
          failed: [],
          reason: 'backup target is not a supported client configuration: /h/.ssh/authorized_keys',
          refusedPath: '/h/.ssh/authorized_keys',
          keptAside: '/d/client-write-intent.json.rejected-20261215',
        },
        /names a file that is not a client configuration\. No file was changed.*The file it names: \/h\/\.ssh\/authorized_keys.*kept for you to read: \/d\/client-write-intent\.json\.rejected-20261215/,
      ],
      [
        {
          operation: 'apply',
          outcome: 'refused',
          files: [],
          failed: ['/h/.codex/auth.json'],
          reason: '/h/.codex/auth.json is not a regular file',
          refusedPath: '/h/.codex/auth.json',
          keptAside: '/d/client-write-intent.json.rejected-20261215',
        },
        /could not be finished safely: \/h\/\.codex\/auth\.json is not a regular file\. No file was changed.*The file it names: \/h\/\.codex\/auth\.json/,
      ],
      [{ outcome: 'unreadable', files: [], failed: [], reason: 'syntax error', keptAside: '/d/x.rejected' }, /could not be read\. No file was changed.*kept for you to read: \/d\/x\.rejected/],
      [
        {
          operation: 'restore',
          outcome: 'refused',
          files: [],
          failed: ['/h/.codex/auth.json'],
          reason: '/h/.codex/auth.json is not a regular file',
          refusedPath: '/h/.codex/auth.json',
          keptAside: '/d/client-write-intent.json.rejected-20261215',
          safetyBackup: 'codex-desktop-20261215-restore-safety',
        },
        /No file was changed.*may now be partly restored\. Safety backup codex-desktop-20261215-restore-safety keeps them as they were before the restore/,
      ],
      [
        {
          operation: 'restore',
          outcome: 'waits',
          files: [],
          failed: ['/h/.codex/config.toml'],
          reason: '/h/.codex',
          safetyBackup: 'codex-desktop-20261215-restore-safety',
        },
        /found and left alone.*Codex files in \/h\/\.codex\. This start uses another Codex home.*CODEX_HOME set to that folder.*Safety backup codex-desktop-20261215-restore-safety/,
      ],
      [
        {
          operation: 'apply',
          outcome: 'rolledBack',
          files: ['/h/.codex/auth.json'],
          failed: [],
          safetyBackup: 'codex-desktop-20261215-restore-safety',
        },
        /back as they were before that change.*Backup codex-desktop-20261215-restore-safety keeps the files as the interrupted change had written them/,
      ],
      [
        {
          operation: 'restore',
          outcome: 'rolledBack',
          files: ['/h/.codex/config.toml'],
          failed: [],
          safetyBackup: 'codex-desktop-20261216-restore-safety',
        },
        /could not be finished.*Backup codex-desktop-20261216-restore-safety keeps the files as they stood before this start put them back/,
      ],
      [
        {
          operation: 'restore',
          outcome: 'finished',
          files: ['/h/.cc-switch/cc-switch.db'],
          failed: [],
          warnings: ['~/.cc-switch/cc-switch.db 的 currentProviderClaudeDesktop 未放回：CC Switch 此后改动了当前指针。'],
        },
        /has now been finished, except for what is named below\..*currentProviderClaudeDesktop in ~\/\.cc-switch\/cc-switch\.db was not put back: CC Switch has changed the current pointer since\./,
      ],
      [
        {
          operation: '',
          outcome: 'notChecked',
          files: [],
          failed: [],
          reason: '~/.codex does not answer (its file system is not responding): the client files were not checked at start',
        },
        /^Client files not checked~\/\.codex does not answer \(its file system is not responding\): the client files were not checked at start/,
      ],
      [
        {
          operation: 'apply',
          outcome: 'notChecked',
          files: [],
          failed: [],
          reason:
            '~/.codex/config.toml does not answer (its file system is not responding): an interrupted change of the client files was neither finished nor rolled back; the next start does it once they answer',
        },
        /^Client files not checked~\/\.codex\/config\.toml does not answer .*: an interrupted change of the client files was neither finished nor rolled back/,
      ],
    ];
    for (const [reply, text] of cases) {
      appStore.getState().setClientRecovery(normalizeWriteRecovery(reply));
      const view = en(<ClientRecoveryNotice />);
      expect(screen.getByTestId('client-recovery-notice')).toHaveTextContent(text);
      fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
      expect(screen.queryByTestId('client-recovery-notice')).toBeNull();
      view.unmount();
    }
  });
});
