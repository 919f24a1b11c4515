// Toasts never pile up over what the user needs next: a newer outcome takes the place of an older
// one, the toasts one outcome raises at once stay together, and a change of page ends them.
import { renderHook } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { usePageToast } from '../../src/hooks/usePageToast';
import { appStore } from '../../src/store/appStore';

const told = () => appStore.getState().toasts.map((toast) => [toast.kind, toast.message]);
const nextTurn = () => new Promise((resolve) => setTimeout(resolve, 0));

afterEach(() => appStore.setState({ toasts: [], route: 'overview' }));

describe('the toasts', () => {
  it('show the newest outcome only, with every toast it raised at once', async () => {
    const { pushToast } = appStore.getState();
    pushToast('success', 'Cleanup finished.');
    await nextTurn();
    pushToast('warning', 'Restored in part.');
    pushToast('warning', 'An interrupted run was finished.');
    expect(told()).toEqual([
      ['warning', 'Restored in part.'],
      ['warning', 'An interrupted run was finished.'],
    ]);
    await nextTurn();
    pushToast('error', 'Refused.');
    expect(told()).toEqual([['error', 'Refused.']]);
  });

  it('end when the page changes, and stay while it does not', () => {
    const { pushToast, setRoute } = appStore.getState();
    setRoute('settings');
    pushToast('success', 'Redeemed 20 credits.');
    setRoute('settings');
    expect(told()).toEqual([['success', 'Redeemed 20 credits.']]);
    setRoute('backup');
    expect(told()).toEqual([]);
    expect(appStore.getState().route).toBe('backup');
  });
});

describe("a view's own toast", () => {
  it('is shown on its page, and dropped when it arrives after the user left', () => {
    appStore.getState().setRoute('codex');
    const { result } = renderHook(() => usePageToast());
    result.current('success', 'Historical sessions synchronized.');
    expect(told()).toEqual([['success', 'Historical sessions synchronized.']]);
    appStore.getState().setRoute('clients');
    result.current('success', 'Historical sessions synchronized.');
    expect(told()).toEqual([]);
  });
});
