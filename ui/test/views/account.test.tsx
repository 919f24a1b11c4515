import { fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { appStore } from '../../src/store/appStore';
import { I18nProvider } from '../../src/i18n';
import { AccountView } from '../../src/views/account/AccountView';

const initial = appStore.getState();
beforeEach(() => appStore.setState(initial, true));

const base = { id: 1, email: 'a@b.example', username: 'Ann', balance: 128.4, status: 'active' };

describe('AccountView', () => {
  it.each([
    ['a full user', base, ['Ann', 'a@b.example', '$128.40', 'Active', 'Active']],
    ['no username', { ...base, username: '' }, ['a@b.example', 'a@b.example', '$128.40', 'Active', 'Active']],
    ['neither name nor e-mail', { ...base, username: '', email: '' }, ['-', '-', '$128.40', 'Active', 'Active']],
    ['a disabled account without balance', { ...base, status: 'disabled', balance: Number.NaN }, ['Ann', 'a@b.example', '$0.00', 'Disabled', 'Unavailable']],
    ['a state the page does not know', { ...base, status: 'frozen' }, ['Ann', 'a@b.example', '$128.40', 'frozen', 'Unavailable']],
    ['no status', { ...base, status: '' }, ['Ann', 'a@b.example', '$128.40', 'Unavailable', 'Unavailable']],
  ])('%s', (_name, user, [name, email, balance, status, session]) => {
    appStore.getState().setSession({ user });
    render(
      <I18nProvider initialLanguage="en">
        <AccountView onSignOut={() => {}} />
      </I18nProvider>,
    );
    expect(screen.getByTestId('account-name')).toHaveTextContent(name);
    expect(screen.getByTestId('account-email')).toHaveTextContent(email);
    expect(screen.getByTestId('account-balance')).toHaveTextContent(balance);
    expect(screen.getByTestId('account-status').textContent).toBe(status);
    expect(screen.getByTestId('account-session')).toHaveTextContent(session);
  });

  it.each([
    ['zh-CN', 'active', '正常'],
    ['zh-CN', 'disabled', '已停用'],
    ['zh-TW', 'active', '正常'],
    ['zh-TW', 'disabled', '已停用'],
    ['zh-TW', 'frozen', 'frozen'],
  ] as const)('in %s the state %s reads %s', (language, status, shown) => {
    appStore.getState().setSession({ user: { ...base, status } });
    render(
      <I18nProvider initialLanguage={language}>
        <AccountView onSignOut={() => {}} />
      </I18nProvider>,
    );
    expect(screen.getByTestId('account-status').textContent).toBe(shown);
  });

  it('signs out at once, without a confirmation', () => {
    appStore.getState().setSession({ user: base });
    const onSignOut = vi.fn();
    render(<AccountView onSignOut={onSignOut} />);
    fireEvent.click(screen.getByTestId('account-signout'));
    expect(onSignOut).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
