// The client configuration wizard over the stand-in bridge: the configure dialog from key to
// applied preview, a preview hidden by a later change of choice, the import card's readiness,
// and the Codex environment reset with its undo.
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { ClientRecord } from '../../src/api/types';
import { appStore } from '../../src/store/appStore';
import { I18nProvider } from '../../src/i18n';
import { ClientsView } from '../../src/views/clients/ClientsView';
import { installBridge, removeBridge, type Answer } from '../support/bridgeStub';

const codex: ClientRecord = { id: 'codex-desktop', name: 'ChatGPT Desktop', installed: true, configured: false, configPath: '/h/.codex/config.toml' };
const claude: ClientRecord = { id: 'claude-desktop', name: 'Claude Desktop', installed: true, configured: false };

const key = { id: 102, name: 'Codex CI', maskedKey: 'sk-Co…0102', groupId: 2, status: 'active' };
const ok = (body: unknown) => ({ status: 200, body });

const model = (modelId: string, releaseDate: string) => ({
  modelId,
  displayName: modelId,
  releaseDate,
  supportedProtocols: ['openai_responses'],
  capabilities: { tool_calling: 'supported' },
  configurable: true,
});

const codexDirectory = { clientId: 'codex-desktop', groupId: 2, models: [model('gpt-old', '2025-01-01'), model('gpt-new', '2025-06-01')] };

const previewReply = (args: Record<string, unknown>) => {
  const request = args.request as { model: string };
  return ok({
    id: `p-${request.model}`,
    clientId: 'codex-desktop',
    files: [{ path: '/h/.codex/config.toml', beforeHash: 'aa', summary: 'provider=varnel', oldContent: 'model = "x"\n', newContent: `model = "${request.model}"\n` }],
  });
};

function renderView(answers: Record<string, Answer>) {
  appStore.setState({ clients: [claude, codex], keys: [], toasts: [] });
  const bridge = installBridge({
    sync_keys: ok([key]),
    list_key_groups: ok([]),
    list_agent_models: ok(codexDirectory),
    detect_clients: ok({ clients: [claude, codex] }),
    ...answers,
  });
  render(
    <I18nProvider initialLanguage="en">
      <ClientsView />
    </I18nProvider>,
  );
  return { bridge, commands: () => bridge.calls.map((call) => call.command).filter((command) => command !== 'app_version') };
}

afterEach(removeBridge);

async function openCodexDialog() {
  await waitFor(() => expect(appStore.getState().keys).toHaveLength(1));
  fireEvent.click(screen.getByTestId('configure-codex-desktop'));
  const dialog = await screen.findByTestId('configure-dialog');
  // No configured key: the first usable key is taken, and its directory gives the newest model.
  await waitFor(() => expect((within(dialog).getByTestId('model-select-codex-desktop') as HTMLSelectElement).value).toBe('gpt-new'));
  // The keys' read may still be finishing; a click on the disabled button would do nothing.
  await waitFor(() => expect(within(dialog).getByTestId('make-preview')).toBeEnabled());
  return dialog;
}

describe('configure dialog', () => {
  it('previews the chosen model, shows the difference and applies only that preview', async () => {
    const { bridge, commands } = renderView({
      preview_client_config: previewReply,
      apply_client_configs: ok({ writtenFiles: ['/h/.codex/config.toml'], clientIds: ['codex-desktop'], message: '1 file(s) written.' }),
    });
    const dialog = await openCodexDialog();
    // The title names the client as the page does; before a preview nothing claims to be preparing one.
    expect(dialog).toHaveTextContent('Configuration preview · ChatGPT Desktop');
    expect(dialog).not.toHaveTextContent('codex-desktop');
    expect(within(dialog).getByTestId('preview-placeholder')).toHaveTextContent('press “Configuration preview”');
    expect(dialog).not.toHaveTextContent('Preparing preview');
    fireEvent.click(within(dialog).getByTestId('make-preview'));
    await within(dialog).findByText('File hash: aa');
    fireEvent.click(within(within(dialog).getByTestId('preview-file')).getByRole('button'));
    expect(within(dialog).getByTestId('preview-diff')).toHaveTextContent('model = "gpt-new"');
    expect(bridge.calls.find((call) => call.command === 'preview_client_config')?.args).toEqual({
      request: { clientId: 'codex-desktop', model: 'gpt-new', keyId: 102, claudeDesktopModels: null, syncClaudeVsCode: false },
    });
    fireEvent.click(within(dialog).getByTestId('apply-preview'));
    await waitFor(() => expect(screen.queryByTestId('configure-dialog')).toBeNull());
    expect(bridge.calls.find((call) => call.command === 'apply_client_configs')?.args).toEqual({ request: { previewIds: ['p-gpt-new'] } });
    // The cards show what was written, not the state from before.
    await waitFor(() => expect(commands()).toContain('detect_clients'));
  });

  it('hides the preview when the model changes, and keeps the dialog open when the apply fails', async () => {
    renderView({
      preview_client_config: previewReply,
      apply_client_configs: { status: 400, body: { code: 'configurationError', message: '/h/.codex/config.toml changed after preview; review it again' } },
    });
    const dialog = await openCodexDialog();
    fireEvent.click(within(dialog).getByTestId('make-preview'));
    await within(dialog).findByText('File hash: aa');
    fireEvent.change(within(dialog).getByTestId('model-select-codex-desktop'), { target: { value: 'gpt-old' } });
    expect(within(dialog).queryByText('File hash: aa')).toBeNull();
    expect(within(dialog).getByTestId('apply-preview')).toBeDisabled();

    await waitFor(() => expect(within(dialog).getByTestId('make-preview')).toBeEnabled());
    fireEvent.click(within(dialog).getByTestId('make-preview'));
    await within(dialog).findByText('File hash: aa');
    fireEvent.click(within(dialog).getByTestId('apply-preview'));
    // The refusal stands in the dialog, once: no toast behind it, no page alert.
    await waitFor(() =>
      expect(within(dialog).getByTestId('configure-error')).toHaveTextContent(/^\/h\/\.codex\/config\.toml changed after preview; review it again$/),
    );
    expect(appStore.getState().toasts).toEqual([]);
    expect(screen.getAllByText('/h/.codex/config.toml changed after preview; review it again')).toHaveLength(1);
    expect(screen.getByTestId('configure-dialog')).toBeInTheDocument();
    expect(within(dialog).getByText('File hash: aa')).toBeInTheDocument();
  });
});

describe('import card', () => {
  it('keeps Continue disabled until the ticked Codex client has a directory model', async () => {
    renderView({ list_agent_models: ok({ clientId: 'codex-desktop', groupId: 2, models: [] }) });
    await waitFor(() => expect(appStore.getState().keys).toHaveLength(1));
    fireEvent.click(screen.getByTestId('import-target-codex-desktop'));
    fireEvent.change(screen.getByTestId('import-key'), { target: { value: '102' } });
    await screen.findByText(/No models were returned/);
    expect(screen.getByTestId('continue-import')).toBeDisabled();
  });
});

describe('Codex environment reset', () => {
  const report = {
    backupId: 'codex-reset-20261214',
    changedFiles: [],
    clearedRouteVariables: ['OPENAI_BASE_URL'],
    machineRouteVariables: [],
    computerUsePaths: [{ source: 'mcp_servers.computer', path: '/opt/cu/bin', exists: false }],
    warnings: [],
  };

  it('warns about a missing Computer Use path, detects again, and undoes from the backup', async () => {
    const { bridge, commands } = renderView({
      reset_codex_environment: ok(report),
      undo_codex_environment_reset: ok({ restoredFiles: ['/h/.codex/config.toml'], restoredRouteVariables: [], warnings: [] }),
    });
    fireEvent.click(screen.getByTestId('reset-codex-desktop'));
    fireEvent.click(await screen.findByTestId('codex-reset-confirm-confirm'));
    const result = await screen.findByTestId('codex-reset-result');
    expect(screen.queryByTestId('codex-reset-confirm')).toBeNull();
    expect(within(result).getByText('No provider entries added by VarnelAI needed to be removed.')).toBeInTheDocument();
    expect(within(result).getByText('× /opt/cu/bin')).toBeInTheDocument();
    expect(result.querySelector('[data-tone]')).toHaveAttribute('data-tone', 'warning');
    await waitFor(() => expect(commands()).toContain('detect_clients'));
    expect(appStore.getState().toasts.find((toast) => toast.message.startsWith('Codex reset finished'))?.kind).toBe('warning');

    fireEvent.click(within(result).getByText('Undo reset'));
    const undo = await screen.findByTestId('codex-reset-undo');
    expect(within(undo).getByText('codex-reset-20261214')).toBeInTheDocument();
    await act(async () => {
      fireEvent.click(within(undo).getByTestId('codex-reset-undo-confirm'));
    });
    await waitFor(() => expect(screen.queryByTestId('codex-reset-result')).toBeNull());
    expect(screen.queryByTestId('codex-reset-undo')).toBeNull();
    expect(bridge.calls.find((call) => call.command === 'undo_codex_environment_reset')?.args).toEqual({ backupId: 'codex-reset-20261214' });
  });

  it('names what the undo left as it was, as a warning', async () => {
    renderView({
      reset_codex_environment: ok(report),
      undo_codex_environment_reset: ok({
        restoredFiles: ['/h/.codex/auth.json'],
        restoredRouteVariables: [],
        warnings: ['未恢复 ~/.codex/config.toml：备份之后它又在需要撤销的位置被改动，已保持现状。', '未恢复环境变量 OPENAI_MODEL：之后它又被设为其他值，已保持现状。'],
      }),
    });
    fireEvent.click(screen.getByTestId('reset-codex-desktop'));
    fireEvent.click(await screen.findByTestId('codex-reset-confirm-confirm'));
    const result = await screen.findByTestId('codex-reset-result');
    fireEvent.click(within(result).getByText('Undo reset'));
    const undo = await screen.findByTestId('codex-reset-undo');
    await act(async () => {
      fireEvent.click(within(undo).getByTestId('codex-reset-undo-confirm'));
    });
    await waitFor(() => expect(appStore.getState().toasts.map((toast) => toast.message)).toContain(
      'The saved Codex state was restored in part. Restart Codex to reload it. ' +
        '~/.codex/config.toml was not restored: it was changed after the backup where the undo would write, so it was left as it is. ' +
        'OPENAI_MODEL was not restored: it was set to another value afterwards, so it was left as it is.',
    ));
    expect(appStore.getState().toasts.find((toast) => toast.message.startsWith('The saved Codex state'))?.kind).toBe('warning');
  });

  it('leaves the confirmation open when the reset fails', async () => {
    renderView({ reset_codex_environment: { status: 400, body: { code: 'toolOperationFailed', message: 'Codex 配置写入失败' } } });
    fireEvent.click(screen.getByTestId('reset-codex-desktop'));
    fireEvent.click(await screen.findByTestId('codex-reset-confirm-confirm'));
    // The refusal stands in the confirmation the user answered, without the command's name.
    await waitFor(() => expect(screen.getByTestId('codex-reset-error')).toHaveTextContent(/^Codex 配置写入失败$/));
    expect(appStore.getState().toasts).toEqual([]);
    expect(screen.getByTestId('codex-reset-confirm')).toBeInTheDocument();
    expect(screen.queryByTestId('codex-reset-result')).toBeNull();
  });
});
