import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { ModelSyncPanel } from '../../src/views/settings/ModelSyncPanel';
import { installBridge, removeBridge, type Answer } from '../support/bridgeStub';

afterEach(() => removeBridge());

const status = (over: Record<string, unknown> = {}) => ({
  enabled: true,
  pinnedSlots: ['haiku'],
  intervalMinutes: 15,
  lastChecked: null,
  lastUpdated: null,
  state: 'idle',
  message: 'idle message',
  changes: [],
  ...over,
});

function renderWith(answers: Record<string, Answer>) {
  const bridge = installBridge({ get_model_sync_status: { status: 200, body: status() }, ...answers });
  render(<ModelSyncPanel />);
  return bridge;
}

describe('ModelSyncPanel', () => {
  it('appends a newly pinned slot after the pinned ones and shows the reply', async () => {
    const bridge = renderWith({
      set_model_sync_options: (args) => ({ status: 200, body: status({ ...(args.options as object), message: 'saved' }) }),
    });
    await screen.findByText('idle message');
    fireEvent.click(screen.getByLabelText('Opus'));
    await screen.findByText('saved');
    const save = bridge.calls.find((call) => call.command === 'set_model_sync_options');
    expect(save?.args).toEqual({ options: { enabled: true, pinnedSlots: ['haiku', 'opus'] } });
    expect(screen.getByLabelText('Opus')).toBeChecked();
  });

  it('a refused save shows its fixed text, never the rejection, and the controls snap back', async () => {
    renderWith({ set_model_sync_options: { status: 400, body: { code: 'invalidInput', message: 'back-end detail' } } });
    await screen.findByText('idle message');
    fireEvent.click(screen.getByLabelText('Sonnet'));
    expect(await screen.findByRole('alert')).toHaveTextContent('设置未保存，原有规则保持不变，请重试。');
    expect(screen.queryByText(/back-end detail/)).toBeNull();
    await waitFor(() => expect(screen.getByLabelText('Sonnet')).not.toBeChecked());
  });

  it('with the sync off, the pins and the pull are locked; an empty message stays empty', async () => {
    renderWith({ get_model_sync_status: { status: 200, body: status({ enabled: false, message: '' }) } });
    await waitFor(() => expect(screen.getByLabelText('自动更新已托管模型配置')).not.toBeDisabled());
    expect(screen.getByLabelText('Haiku')).toBeDisabled();
    expect(screen.getByRole('button', { name: '立即拉取' })).toBeDisabled();
    expect(screen.queryByText('正在读取同步状态…')).toBeNull();
  });

  it('a pull shows the change lines and both times of the reply', async () => {
    renderWith({
      sync_models_now: {
        status: 200,
        body: status({
          state: 'updated',
          message: 'updated message',
          lastChecked: '2026-01-02T03:04:05+00:00',
          lastUpdated: '2026-01-02T03:04:05+00:00',
          changes: ['sonnet: a → b'],
        }),
      },
    });
    await screen.findByText('idle message');
    fireEvent.click(screen.getByRole('button', { name: '立即拉取' }));
    await screen.findByText('sonnet: a → b');
    expect(screen.getByText(/^上次检查：/)).toBeInTheDocument();
    expect(screen.getByText(/^上次更新：/)).toBeInTheDocument();
  });

  it('in browser preview mode calls nothing and locks every control', () => {
    render(<ModelSyncPanel />);
    expect(screen.getByRole('status')).toHaveTextContent('网页预览不连接本机配置；桌面客户端中生效。');
    expect(screen.getByLabelText('自动更新已托管模型配置')).toBeDisabled();
    expect(screen.getByRole('button', { name: '立即拉取' })).toBeDisabled();
  });
});
