import { render } from 'preact';
import { AppRoot } from './app_root';
import { install_error_hooks } from './lib/invoke_reported';
import './fonts.css';
import './style.css';

install_error_hooks();
const root = document.getElementById('root');
if (root) render(<AppRoot />, root);
