import type { Updater } from '../../hooks/useUpdater';
import { ViewPlaceholder } from '../ViewPlaceholder';

export function SettingsView(_props: { updater: Updater }) {
  return <ViewPlaceholder title="settings" hint="serverConfigHint" />;
}
