import './style.css'
import { startPage } from './page.js'

startPage()
