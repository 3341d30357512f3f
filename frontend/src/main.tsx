import { render } from 'preact';
import { AppRoot } from './app_root';
import { install_error_hooks } from './lib/invoke_reported';
import './fonts.css';
// One sheet in this order: later rules win over earlier ones of the same weight, and the motion
// and width rules at the end override every part's own.
import './style.css';
import './frame/frame.css';
import './lib/controls.css';
import './lib/status.css';
import './screens/start_screen.css';
import './screens/sign_in_screen.css';
import './screens/settings_screen.css';
import './dialogs/dialogs.css';
import './screens/screens.css';
import './game/game.css';
import './screens/home_screen.css';
import './social/social.css';
import './screens/servers_screen.css';
import './mods/mods.css';
import './dialogs/crash_dialog.css';
import './motion.css';
import './widths.css';

install_error_hooks();
const root = document.getElementById('root');
if (root) render(<AppRoot />, root);
