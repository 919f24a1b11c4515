import type { ReactNode } from 'react';
import type { Updater } from '../hooks/useUpdater';
import { Sidebar } from './Sidebar';
import { TitleBar } from './TitleBar';
import { ToastList } from './ToastList';
import { BrowserHandOffDialog } from '../components/BrowserHandOffDialog';

export function AppShell({
  onRefreshBalance,
  refreshing,
  updater,
  children,
}: {
  onRefreshBalance: () => void;
  refreshing: boolean;
  updater: Updater;
  children: ReactNode;
}) {
  return (
    <div className="vp-app">
      <Sidebar onRefreshBalance={onRefreshBalance} refreshing={refreshing} updater={updater} />
      <div className="vp-main">
        <TitleBar />
        <main className="vp-content">{children}</main>
      </div>
      <ToastList />
      <BrowserHandOffDialog />
    </div>
  );
}
