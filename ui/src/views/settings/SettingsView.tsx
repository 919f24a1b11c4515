import type { Updater } from '../../hooks/useUpdater';
import { UpdatesCard } from '../updates/UpdatesCard';
import { ViewPlaceholder } from '../ViewPlaceholder';

export function SettingsView({ updater }: { updater: Updater }) {
  return (
    <ViewPlaceholder title="settings" hint="serverConfigHint">
      <UpdatesCard updater={updater} />
    </ViewPlaceholder>
  );
}
