// The toolbox's planned actions against the stand-in bridge: what the user is told when a plan is refused or fails.
import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { appStore } from '../../src/store/appStore';
import { I18nProvider } from '../../src/i18n';
import { ToolboxView } from '../../src/views/toolbox/ToolboxView';
import { installBridge, removeBridge, type Answer } from '../support/bridgeStub';

const initial = appStore.getState();
beforeEach(() => appStore.setState(initial, true));
afterEach(removeBridge);

const codex = { id: 'codex-desktop', name: 'ChatGPT Desktop', installed: false, configured: false, canImport: true };
const toasts = () => appStore.getState().toasts.map((toast) => [toast.kind, toast.message]);

describe('ToolboxView', () => {
  it.each([
    ['a failed plan is told once, as the failure', { status: 400, body: { code: 'network_error', message: 'planner offline' } }, [['error', 'planner offline']]],
    [
      'a refused plan is told by its warnings',
      { status: 200, body: { toolId: 'codex-desktop', action: 'install', canExecute: false, command: 'x', warnings: ['', 'Not on this system.'] } },
      [['warning', 'Not on this system.']],
    ],
  ])('%s', async (_name, plan: Answer, expected) => {
    installBridge({
      detect_clients: { status: 200, body: { clients: [codex] } },
      detect_desktop_version: { status: 200, body: [] },
      plan_tool_action: plan,
    });
    render(
      <I18nProvider initialLanguage="en">
        <ToolboxView />
      </I18nProvider>,
    );
    fireEvent.click(await screen.findByTestId('toolbox-install-codex-desktop'));
    await waitFor(() => expect(toasts().length).toBeGreaterThan(0));
    await waitFor(() => expect(screen.getByTestId('toolbox-install-codex-desktop')).toBeEnabled());
    expect(toasts()).toEqual(expected);
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
