import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { appStore } from '../../src/store/appStore';
import { ToastList } from '../../src/app/ToastList';
import { I18nProvider } from '../../src/i18n';
import { ApiKeysView } from '../../src/views/keys/ApiKeysView';
import { installBridge, removeBridge } from '../support/bridgeStub';
import { plainKeyRequest } from '../support/keyRequests';

const initial = appStore.getState();
const groups = [
  { id: 2, name: 'Codex', description: 'Codex only', platform: 'openai', rateMultiplier: 1.5, userRateMultiplier: 1.2 },
  { id: 3, name: 'Claude Max', description: null, platform: 'anthropic', rateMultiplier: 2 },
];
const relayKeys = [
  { id: 12, name: 'Daily', maskedKey: 'sk-••••82c1', status: 'active', groupId: 2, groupName: 'Codex', platform: 'openai', quota: 100, quotaUsed: 95 },
  { id: 18, name: 'Spare', maskedKey: 'sk-••••4fd2', status: 'inactive', groupId: 3, groupName: 'Claude Max', platform: 'anthropic', quota: 0, totalActualCost: 2.5 },
];
const writeText = vi.fn(async (_text: string) => {});

beforeEach(() => {
  appStore.setState(initial, true);
  writeText.mockClear();
  Object.defineProperty(window.navigator, 'clipboard', { value: { writeText }, configurable: true });
});
afterEach(() => removeBridge());

const ok = (body: unknown) => ({ status: 200, body });
const renderKeys = () =>
  render(
    <I18nProvider initialLanguage="en">
      <ApiKeysView />
      <ToastList />
    </I18nProvider>,
  );
const row = (id: number) => screen.getByTestId('keys-table').querySelector(`[data-key-id="${id}"]`) as HTMLElement;
const toasts = () => appStore.getState().toasts.map((toast) => [toast.kind, toast.message]);

describe('ApiKeysView', () => {
  it('lists the keys with usage, status and the group rates', async () => {
    installBridge({ sync_keys: ok(relayKeys), list_key_groups: ok(groups) });
    renderKeys();
    await waitFor(() => expect(screen.getAllByTestId('key-row')).toHaveLength(2));
    expect(within(row(12)).getByText('95.00 / 100')).toBeInTheDocument();
    expect(row(12).querySelector('.vp-usage-fill')).toHaveClass('is-high');
    expect(within(row(18)).getByText('Used 2.50 · Unlimited')).toBeInTheDocument();
    expect(within(row(18)).getByTestId('key-status')).toHaveTextContent('Inactive');
    const rates = screen.getAllByTestId('group-rate');
    expect(rates[0]).toHaveTextContent('1.5× 1.2× rate');
    expect(rates[0].querySelector('s')).toHaveTextContent('1.5×');
    expect(rates[1]).toHaveTextContent('anthropic');
  });

  it('shows the failure of the list once, in the page, and an empty account as empty', async () => {
    installBridge({ sync_keys: { status: 400, body: { code: 'session_error', message: 'no session' } }, list_key_groups: ok([]) });
    renderKeys();
    await waitFor(() => expect(screen.getByTestId('keys-error')).toHaveTextContent(/^Could not sync the API key list: no session$/));
    expect(toasts()).toEqual([]);
    expect(screen.getByTestId('keys-empty')).toHaveTextContent('No usable API keys');
  });

  it('copies a held text at once, without a rotation', async () => {
    const bridge = installBridge({ sync_keys: ok(relayKeys), list_key_groups: ok(groups), copy_api_key: ok('sk-held-text') });
    renderKeys();
    await waitFor(() => expect(row(12)).toBeTruthy());
    fireEvent.click(within(row(12)).getByTestId('key-copy'));
    await waitFor(() => expect(writeText).toHaveBeenCalledWith('sk-held-text'));
    expect(bridge.calls.filter((call) => call.command === 'copy_api_key').map((call) => call.args)).toEqual([{ id: 12, rotate: false }]);
    expect(toasts()).toEqual([['success', 'API key Daily copied']]);
    expect(screen.queryByTestId('key-rotate-dialog')).toBeNull();
  });

  it('asks before a copy rotates a key without stored text, copies only after the yes, then shows the new mask', async () => {
    let rotated = false;
    const bridge = installBridge({
      sync_keys: () => ok(rotated ? [{ ...relayKeys[0], maskedKey: 'sk-••••9e0a' }, relayKeys[1]] : relayKeys),
      list_key_groups: ok(groups),
      copy_api_key: (args) => {
        if (!(args as { rotate: boolean }).rotate) return ok(null);
        rotated = true;
        return ok('sk-full-secret-text');
      },
    });
    renderKeys();
    await waitFor(() => expect(row(12)).toBeTruthy());
    fireEvent.click(within(row(12)).getByTestId('key-copy'));
    const dialog = await screen.findByTestId('key-rotate-dialog');
    expect(dialog).toHaveTextContent('A new key text will be made and the old one stops working');
    expect(writeText).not.toHaveBeenCalled();
    expect(toasts()).toEqual([]);

    fireEvent.click(screen.getByTestId('key-rotate-dialog-cancel'));
    expect(screen.queryByTestId('key-rotate-dialog')).toBeNull();
    expect(bridge.calls.filter((call) => call.command === 'copy_api_key').map((call) => call.args)).toEqual([{ id: 12, rotate: false }]);

    fireEvent.click(within(row(12)).getByTestId('key-copy'));
    fireEvent.click(await screen.findByTestId('key-rotate-dialog-confirm'));
    await waitFor(() => expect(writeText).toHaveBeenCalledWith('sk-full-secret-text'));
    expect(bridge.calls.filter((call) => call.command === 'copy_api_key').map((call) => call.args)).toEqual([
      { id: 12, rotate: false },
      { id: 12, rotate: false },
      { id: 12, rotate: true },
    ]);
    expect(toasts()).toEqual([['success', 'New text of API key Daily copied. The old text no longer works.']]);
    await waitFor(() => expect(row(12)).toHaveTextContent('sk-••••9e0a'));
    expect(document.body.textContent).not.toContain('sk-full-secret-text');
  });

  it('a search without matches says so, not that the account has no keys', async () => {
    installBridge({ sync_keys: ok(relayKeys), list_key_groups: ok(groups) });
    renderKeys();
    await waitFor(() => expect(row(12)).toBeTruthy());
    fireEvent.change(screen.getByTestId('keys-search'), { target: { value: 'nothing like it' } });
    expect(screen.getByTestId('keys-empty')).toHaveTextContent('No key matches the search or the group.');
    expect(screen.getByTestId('keys-empty')).not.toHaveTextContent('No usable API keys');
  });

  it('a refused copy leaves the clipboard alone and says why', async () => {
    installBridge({
      sync_keys: ok(relayKeys),
      list_key_groups: ok(groups),
      copy_api_key: { status: 400, body: { code: 'invalidInput', message: 'The API key requested for copying was not found.' } },
    });
    renderKeys();
    await waitFor(() => expect(row(12)).toBeTruthy());
    fireEvent.click(within(row(12)).getByTestId('key-copy'));
    await waitFor(() => expect(toasts()).toEqual([['error', 'The API key requested for copying was not found.']]));
    expect(writeText).not.toHaveBeenCalled();
  });

  it('deletes only after the confirmation, and keeps it open when the relay refuses', async () => {
    let refuse = true;
    const bridge = installBridge({
      sync_keys: () => ok(refuse ? relayKeys : relayKeys.slice(1)),
      list_key_groups: ok(groups),
      delete_api_key: () => (refuse ? { status: 400, body: { code: 'network_error', message: 'HTTP 500' } } : ok(null)),
    });
    renderKeys();
    await waitFor(() => expect(row(12)).toBeTruthy());
    fireEvent.click(within(row(12)).getByTestId('key-delete'));
    const dialog = screen.getByTestId('key-delete-dialog');
    expect(dialog).toHaveTextContent('Delete ‘Daily’?');
    expect(bridge.calls.some((call) => call.command === 'delete_api_key')).toBe(false);

    fireEvent.click(screen.getByTestId('key-delete-dialog-confirm'));
    // The refusal stands in the dialog the user acted in, once, and nothing behind it repeats it.
    await waitFor(() => expect(within(dialog).getByTestId('key-delete-error')).toHaveTextContent('Could not delete API key: HTTP 500'));
    expect(toasts()).toEqual([]);
    expect(screen.queryByTestId('keys-error')).toBeNull();

    refuse = false;
    fireEvent.click(screen.getByTestId('key-delete-dialog-confirm'));
    await waitFor(() => expect(screen.queryByTestId('key-delete-dialog')).toBeNull());
    expect(screen.getAllByTestId('key-row').map((item) => item.dataset.keyId)).toEqual(['18']);
  });

  it('on Create, brings the first field at fault into view and puts the cursor in it', async () => {
    installBridge({ sync_keys: ok(relayKeys), list_key_groups: ok(groups) });
    const scrolled: Element[] = [];
    const scrollIntoView = vi.fn(function (this: Element) {
      scrolled.push(this);
    });
    Element.prototype.scrollIntoView = scrollIntoView;
    try {
      renderKeys();
      await waitFor(() => expect(row(12)).toBeTruthy());
      fireEvent.click(screen.getByTestId('keys-create'));
      const editor = screen.getByTestId('key-editor');
      const submit = () => act(async () => void fireEvent.click(within(editor).getByTestId('key-editor-submit')));
      const cases = [
        { fill: () => {}, control: () => within(editor).getByTestId('key-name'), field: 'name', message: 'Key name is required.' },
        {
          fill: () => fireEvent.change(within(editor).getByTestId('key-name'), { target: { value: 'ci' } }),
          control: () => within(editor).getByTestId('group-trigger'),
          field: 'groupId',
          message: 'Choose a group',
        },
        {
          fill: () => {
            fireEvent.click(within(editor).getByTestId('group-trigger'));
            fireEvent.click(screen.getAllByTestId('group-option')[0]);
            fireEvent.change(within(editor).getByTestId('key-quota'), { target: { value: 'abc' } });
          },
          control: () => within(editor).getByTestId('key-quota'),
          field: 'quota',
          message: '',
        },
      ];
      for (const { fill, control, field, message } of cases) {
        fill();
        scrolled.splice(0);
        await submit();
        const error = editor.querySelector(`[data-testid="key-editor-error"][data-field="${field}"]`);
        expect(error, field).not.toBeNull();
        if (message) expect(error).toHaveTextContent(message);
        expect(control()).toHaveAttribute('aria-invalid', 'true');
        expect(document.activeElement).toBe(control());
        expect(scrolled).toContain(control());
      }
    } finally {
      delete (Element.prototype as Partial<Element>).scrollIntoView;
    }
  });

  it('a refused creation keeps the editor open with the relay message; the relay sees the typed fields', async () => {
    const bridge = installBridge({
      sync_keys: ok(relayKeys),
      list_key_groups: ok(groups),
      create_api_key: { status: 400, body: { code: 'invalidInput', message: 'API key quota and rate limits cannot be negative.' } },
    });
    renderKeys();
    await waitFor(() => expect(row(12)).toBeTruthy());
    fireEvent.click(screen.getByTestId('keys-create'));
    const editor = screen.getByTestId('key-editor');
    fireEvent.click(within(editor).getByTestId('key-editor-submit'));
    expect(within(editor).getByTestId('key-editor-error')).toHaveTextContent('Key name is required.');

    fireEvent.change(within(editor).getByTestId('key-name'), { target: { value: 'ci' } });
    fireEvent.click(within(editor).getByTestId('key-editor-submit'));
    expect(within(editor).getByTestId('key-editor-error')).toHaveTextContent('Choose a group');

    fireEvent.click(within(editor).getByTestId('group-trigger'));
    fireEvent.click(screen.getAllByTestId('group-option')[0]);
    fireEvent.change(within(editor).getByTestId('key-quota'), { target: { value: '-5' } });
    fireEvent.click(within(editor).getByTestId('key-editor-submit'));
    expect(within(editor).getByTestId('key-editor-error')).toHaveTextContent('Spending limit cannot be negative.');
    expect(within(editor).getByTestId('key-quota')).toHaveAttribute('aria-invalid', 'true');
    expect(bridge.calls.some((call) => call.command === 'create_api_key')).toBe(false);

    fireEvent.change(within(editor).getByTestId('key-quota'), { target: { value: '5' } });
    fireEvent.click(within(editor).getByTestId('key-editor-submit'));
    const message = 'API key quota and rate limits cannot be negative.';
    await waitFor(() => expect(within(editor).getByTestId('key-editor-error')).toHaveTextContent(message));
    expect(within(editor).getByTestId('key-editor-error').textContent).toBe(message);
    expect(toasts()).toEqual([]);
    expect(screen.queryByTestId('keys-error')).toBeNull();
    expect(bridge.calls.find((call) => call.command === 'create_api_key')?.args).toEqual({
      request: plainKeyRequest('ci', 2),
    });
  });

  it('keeps the typed form through a refresh of the groups, and Escape in the picker leaves the editor open', async () => {
    installBridge({ sync_keys: ok(relayKeys), list_key_groups: ok(groups) });
    renderKeys();
    await waitFor(() => expect(row(12)).toBeTruthy());
    fireEvent.click(within(row(12)).getByTestId('key-edit'));
    const editor = screen.getByTestId('key-editor');
    expect(within(editor).getByTestId('key-name')).toHaveValue('Daily');
    expect(within(editor).queryAllByTestId('provider-card')).toHaveLength(0);
    fireEvent.change(within(editor).getByTestId('key-name'), { target: { value: 'Renamed' } });
    act(() => appStore.getState().setGroups([...groups]));
    expect(within(editor).getByTestId('key-name')).toHaveValue('Renamed');

    fireEvent.click(within(editor).getByTestId('group-trigger'));
    fireEvent.keyDown(screen.getByTestId('group-search'), { key: 'Escape' });
    expect(screen.queryByTestId('group-popup')).toBeNull();
    expect(screen.getByTestId('key-editor')).toBeInTheDocument();
  });

  it('in create mode offers the families that have groups and their groups only', async () => {
    installBridge({ sync_keys: ok(relayKeys), list_key_groups: ok(groups) });
    renderKeys();
    await waitFor(() => expect(row(12)).toBeTruthy());
    fireEvent.click(screen.getByTestId('keys-create'));
    const cards = Object.fromEntries(screen.getAllByTestId('provider-card').map((card) => [card.dataset.family, card]));
    expect(cards.openai).toHaveAttribute('aria-pressed', 'true');
    expect(cards.domestic).toBeDisabled();
    fireEvent.click(cards.anthropic);
    fireEvent.click(screen.getByTestId('group-trigger'));
    expect(screen.getAllByTestId('group-option').map((option) => option.dataset.groupId)).toEqual(['3']);
    fireEvent.change(screen.getByTestId('group-search'), { target: { value: 'nothing' } });
    expect(screen.getByTestId('group-popup')).toHaveTextContent('No matching groups');
  });
});
